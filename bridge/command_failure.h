// Telling the person at the window why a command failed, in a few plain
// words, and the line on standard error beside it.
#pragma once

#include <exception>
#include <string>

#include "chat/chat_client.h"
#include "files/private_file.h"

namespace tavrin {

// The words for the end of a session with the service's code: 1100, 1101
// and 1102 by name, any other code as a number.
std::string session_end_reason(long code);

// Why a command failed, in a few plain words, for the log. Never a token,
// a ticket, a cookie or a URL: only the cause, the service's own message
// of a refusal and the code. A session that the service ended right after a
// fresh login says so, and asks the person not to try again at once.
std::string failure_reason(const std::exception& failure);

// Why a file of ours could not be written, in a few plain words:
// "文件夹只读", "磁盘已满", "文件属于其他用户", "无法写入文件".
std::string file_problem_words(FileProblem problem);

// Why a command could not start: the system gave it no thread to run on.
inline constexpr const char* kNoThreadWords = "系统资源不足，无法启动";

// Whether a failure only says that the program is exiting: that is no news
// to the person who clicked 退出.
bool is_exit(const std::exception& failure);

// Reports a failed command: "tavrin: command failed: ..." on standard error,
// and "\n {label}失败：{reason}" in the log, label being the button's own.
// The reason is failure_reason's unless one is given.
void report_command_failure(const std::string& label, const std::exception& failure);
void report_command_failure(const std::string& label, const std::string& reason, const std::exception& failure);

}  // namespace tavrin
