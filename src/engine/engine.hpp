// The hashing engine: a worker per processor, each keeping several files in flight so that
// every SIMD lane of its kernel and the disk stay busy. Programs hand it names and get back,
// per file, the digest or the step that failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "digest/digest.hpp"
#include "platform/platform.hpp"

namespace engine {

// Receives each file's outcome on the worker that hashed it; several workers call at once.
class Sink {
 public:
  // The file is about to be hashed: called once per file, after its open (whether that
  // failed or not) and before any other call for it, on whichever thread opened it (a worker,
  // or an I/O thread ahead of the workers where the file system is slow). Work that waits on
  // the file system for this file, done here, is kept in flight with the opens.
  virtual void opening(std::string_view name) { (void)name; }
  // The whole file was read and hashed. `source` is still open, for a sink that wants to look
  // at what was hashed once more (whether it changed since `opened`, its stamp when it was
  // opened); it is closed afterwards.
  virtual void digested(std::string_view name, const Digest& digest, const plat::File& source,
                        const plat::Stamp& opened) = 0;
  // Opening or reading the file failed ("open" or "read", with the system's error); the file
  // is closed and nothing more is done with it.
  virtual void failed(std::string_view name, const plat::Failure& failure) = 0;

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

  // Queues a file, named relative to the current folder; the name is copied. `size` is what
  // the listing said the file holds: it only decides where and when the file is hashed, and a
  // file of another size is still hashed whole. Never waits for hashing. The workers start
  // with the first file, so an engine given nothing costs nothing.
  void submit(std::string_view name, std::uint64_t size);

  struct Pool;  // the workers and what they share: pool.hpp

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace engine
