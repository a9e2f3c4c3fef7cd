// The hashing engine: a worker per processor, each keeping several files in flight so that
// every SIMD lane of its kernel and the disk stay busy. Programs hand it names and get back,
// per file, the digest or the step that failed.
#pragma once

#include <memory>
#include <string>

#include "digest/digest.hpp"
#include "platform/platform.hpp"

namespace engine {

// Receives each file's outcome on the worker that hashed it; several workers call at once.
class Sink {
 public:
  // The whole file was read and hashed.
  virtual void digested(const std::string& name, const Digest& digest) = 0;
  // Opening or reading the file failed ("open" or "read", with the system's error); the file
  // is closed and nothing more is done with it.
  virtual void failed(const std::string& name, const plat::Failure& failure) = 0;

 protected:
  ~Sink() = default;
};

class Engine {
 public:
  explicit Engine(Sink& sink);
  // Waits for every submitted file to reach the sink.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues a file, named relative to the current folder. Never waits for hashing; files are
  // started in the order they are submitted. The workers start with the first file, so an
  // engine given nothing costs nothing.
  void submit(std::string name);

  struct Pool;  // the workers and their queue, inside engine.cpp

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace engine
