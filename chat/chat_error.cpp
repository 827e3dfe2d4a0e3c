/*
 * Builds the message as "<operation> failed (code <code>): <detail>" and keeps each part for its
 * own accessor.
 */
#include "chat/chat_error.h"

namespace tavrin {

ChatError::ChatError(std::string operation, long code, const std::string& detail, FailureCause cause, bool right_after_login)
    : std::runtime_error(operation + " failed (code " + std::to_string(code) + "): " + detail),
      operation_(std::move(operation)),
      code_(code),
      cause_(cause),
      detail_(detail),
      right_after_login_(right_after_login)
{
}

}  // namespace tavrin
