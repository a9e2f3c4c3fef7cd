// Background reads through io_uring. Cached data is copied at submission, on the submitting
// thread, unless a read asks to go to the kernel's own workers (a processor is free).
#include <liburing.h>
#include <sched.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/faults.hpp"
#include "platform/report.hpp"
#include "platform/ring.hpp"

namespace plat {

struct ReadQueue::Ring {
  struct Read {
    const File* file;  // the caller keeps it open until the read is reaped
    std::uint64_t offset;
    std::span<std::byte> into;
    std::uint64_t tag;
  };
  io_uring ring;
  std::vector<Read> reads;  // indexed by the slot each submission carries
  std::vector<std::uint32_t> free;
  int keptOff = -1;  // the processor the kernel's read workers are kept off
};

namespace {

// Background reads are worth it only on another processor: a read worker woken on the
// hasher's own processor takes turns with it instead (measured: a 2 GiB file hashed no faster
// than with the copy made in line). So the ring's workers are kept off the processor that
// queues, as long as the process may use another.
void keepWorkersOffThisProcessor(ReadQueue::Ring* ring) {
  const int here = ::sched_getcpu();
  if (here < 0 || here == ring->keptOff) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  CPU_CLR(here, &allowed);
  if (CPU_COUNT(&allowed) == 0) return;
  if (::io_uring_register_iowq_aff(&ring->ring, sizeof allowed, &allowed) == 0)
    ring->keptOff = here;
}

}  // namespace

ReadQueue::Ring* openRing(unsigned depth) {
  auto* r = new ReadQueue::Ring;
  // Only the worker that made the ring uses it, so its completions can wait until that worker
  // asks for them instead of interrupting its hashing (kernels from 6.1); kernels before that
  // refuse the flags (EINVAL), and a plain ring follows. ENOSYS on old kernels, EPERM under
  // seccomp or io_uring_disabled, ENOMEM under a tight locked-memory limit: plain reads.
  constexpr unsigned kDeferred =
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  int rc = -EINVAL;
  if (faults::hit(faults::Call::ringFlags) == 0)
    rc = ::io_uring_queue_init(depth, &r->ring, kDeferred);
  if (rc == -EINVAL) rc = ::io_uring_queue_init(depth, &r->ring, 0);
  if (rc != 0) {
    delete r;
    return nullptr;
  }
  r->reads.resize(depth);
  for (std::uint32_t i = depth; i-- > 0;) r->free.push_back(i);
  return r;
}

void closeRing(ReadQueue::Ring* ring) {
  if (ring == nullptr) return;
  ::io_uring_queue_exit(&ring->ring);
  delete ring;
}

void ringQueue(ReadQueue::Ring* ring, const File& file, std::uint64_t offset,
               std::span<std::byte> into, std::uint64_t tag, bool background) {
  const std::uint32_t slot = ring->free.back();
  ring->free.pop_back();
  ring->reads[slot] = {&file, offset, into, tag};
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring->ring);
  ::io_uring_prep_read(sqe, static_cast<int>(file.get()), into.data(),
                       static_cast<unsigned>(into.size()), offset);
  if (background) {
    keepWorkersOffThisProcessor(ring);
    sqe->flags |= IOSQE_ASYNC;
  }
  ::io_uring_sqe_set_data64(sqe, slot);
}

void ringReap(ReadQueue::Ring* ring, std::vector<ReadQueue::Done>& out, bool wait) {
  for (;;) {
    const int rc = ::io_uring_submit_and_wait(&ring->ring, wait ? 1 : 0);
    if (rc >= 0 || rc == -EINTR) break;
    // Short of kernel memory or completion room for a moment: try again. Anything else
    // means the ring itself is broken, and reads queued on it would never come back.
    if (rc != -EAGAIN && rc != -EBUSY)
      panicMessage("io_uring: " + errorText(std::error_code(-rc, std::system_category())));
    std::this_thread::yield();
  }
  io_uring_cqe* cqe;
  unsigned seen = 0, head;
  io_uring_for_each_cqe(&ring->ring, head, cqe) {
    ++seen;
    const auto slot = static_cast<std::uint32_t>(::io_uring_cqe_get_data64(cqe));
    const ReadQueue::Ring::Read& r = ring->reads[slot];
    ReadQueue::Done done{r.tag, 0, {}};
    if (cqe->res >= 0) {
      done.got = static_cast<std::size_t>(cqe->res);
    } else if (cqe->res == -EAGAIN || cqe->res == -EINTR || cqe->res == -ECANCELED) {
      // Not a failure of the file: the kernel could not start a worker for it (a limit on
      // threads gives ECANCELED), or the read was interrupted. Make it here instead.
      done.failure = readAt(*r.file, r.offset, r.into, done.got);
    } else {
      done.failure = {"read", std::error_code(-cqe->res, std::system_category())};
    }
    out.push_back(done);
    ring->free.push_back(slot);
  }
  ::io_uring_cq_advance(&ring->ring, seen);
}

}  // namespace plat
