#pragma once

// A file's whole text, read and written as the tests of files do. Plain C++
// only, so that the Windows tests share it.

#include <fstream>
#include <sstream>
#include <string>

namespace stickbridge::testing {

inline std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void PutFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace stickbridge::testing
