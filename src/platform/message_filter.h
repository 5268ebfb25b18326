// The logger's message filter: a regular expression searched for anywhere in a message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velkan::log {

class MessageFilter {
 public:
  // The compiled pattern, or the compiler's description of why it was refused.
  static std::expected<MessageFilter, std::string> compile(std::string_view pattern);

  bool matches(std::string_view message) const;

  MessageFilter(MessageFilter&&) noexcept;
  MessageFilter& operator=(MessageFilter&&) noexcept;
  ~MessageFilter();

 private:
  struct Impl;
  explicit MessageFilter(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace velkan::log
