// A fresh temporary folder that the test runs in, removed afterwards, and the errors that
// tests inject.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Errors as the platform layer carries them: errno values on POSIX, Win32 codes on Windows.
#ifdef _WIN32
constexpr int kDenied = 5, kBusy = 32, kIo = 1117, kFull = 112;
#else
constexpr int kDenied = EACCES, kBusy = EBUSY, kIo = EIO, kFull = ENOSPC;
#endif

class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    previous_ = fs::current_path();
    std::random_device rd;
    dir_ =
        fs::temp_directory_path() / ("sweep-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};
