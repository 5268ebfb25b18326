#include "platform/message_filter.h"

#include <re2/re2.h>

namespace velkan::log {

struct MessageFilter::Impl {
  RE2 regex;
  Impl(std::string_view pattern, const RE2::Options& options)
      : regex(re2::StringPiece(pattern.data(), pattern.size()), options) {}
};

namespace {

// RE2 matches in time linear in the message and never recurses on it, so no filter or
// message length can exhaust the stack. Latin-1 makes both pattern and message plain bytes,
// as with a char regex: "." is one byte and messages need not be valid UTF-8.
RE2::Options filter_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

std::expected<MessageFilter, std::string> MessageFilter::compile(std::string_view pattern) {
  auto impl = std::make_unique<const Impl>(pattern, filter_options());
  if (!impl->regex.ok()) return std::unexpected(impl->regex.error());
  return MessageFilter(std::move(impl));
}

bool MessageFilter::matches(std::string_view message) const {
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), impl_->regex);
}

MessageFilter::MessageFilter(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
MessageFilter::MessageFilter(MessageFilter&&) noexcept = default;
MessageFilter& MessageFilter::operator=(MessageFilter&&) noexcept = default;
MessageFilter::~MessageFilter() = default;

}  // namespace velkan::log
