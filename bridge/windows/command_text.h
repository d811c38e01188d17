#pragma once

#include <string>
#include <vector>

namespace stickbridge {

// UTF-8 as Windows' wide text.
std::wstring WideFromUtf8(const std::string& text);

// One argument as a Windows command line carries it, so that the program
// it starts reads it back as it is (the C runtime's and CommandLineToArgvW's
// rules): as it is when it holds no blank and no quote, else in quotes with
// each quote, and the backslashes before one, escaped.
std::wstring QuotedArgument(const std::wstring& argument);

// A whole command line: the program's path, always in quotes (a path never
// holds one), then each argument quoted as it needs.
std::wstring CommandLineOf(const std::wstring& program, const std::vector<std::string>& arguments);

}  // namespace stickbridge
