// g++ 12 reports a false maybe-uninitialized inside its own <regex> at -O2; the regex is
// kept in this file alone so the rest of the logger keeps the warning.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/message_filter.h"

#include <regex>

namespace velkan::log {

struct MessageFilter::Impl {
  std::regex regex;
};

std::expected<MessageFilter, std::string> MessageFilter::compile(std::string_view pattern) {
  try {
    return MessageFilter(
        std::make_unique<const Impl>(Impl{std::regex(pattern.begin(), pattern.end())}));
  } catch (const std::regex_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool MessageFilter::matches(std::string_view message) const {
  return std::regex_search(message.begin(), message.end(), impl_->regex);
}

MessageFilter::MessageFilter(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
MessageFilter::MessageFilter(MessageFilter&&) noexcept = default;
MessageFilter& MessageFilter::operator=(MessageFilter&&) noexcept = default;
MessageFilter::~MessageFilter() = default;

}  // namespace velkan::log
