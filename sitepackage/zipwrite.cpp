// The archive writer. Each entry's deflate stream is independent, so the
// entries are deflated on a small pool of threads while this thread lays
// them out in order; the container bytes are written here because no
// library writes them both in parallel and exactly as packages have always
// been written (made by Unix 6.3, version 2.0 needed, zero dates, the UTF-8
// flag only on names outside ASCII).
#define ZLIB_CONST
#include <zlib.h>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/heap.h"
#include "base/text.h"
#include "sitepackage/parallel.h"
#include "sitepackage/zipio.h"

#include "sitepackage/zipformat.h"

namespace corvi::sitepackage {
namespace {

using namespace zipformat;
constexpr std::uint16_t kMadeByUnix63 = 0x033f;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint32_t kUnixRegular0644 = (S_IFREG | 0644u) << 16;
// Level 6 is zlib's default: level 9 costs about three times the time for
// under one percent smaller packages. The largest memory level is part of
// the format packages have always had: another level changes the bytes.
constexpr int kLevel = 6;
constexpr int kMemLevel = MAX_MEM_LEVEL;

std::uint16_t nameFlags(std::string_view name) { return base::isASCII(name) ? 0 : kFlagUTF8; }

// One entry's raw deflate stream and CRC.
struct deflated {
  std::string bytes;
  std::uint32_t crc = 0;
  std::size_t size = 0;  // of the input
  bool done = false;
  base::Error err;
};

// One thread's zlib stream, reset between entries rather than set up anew.
class deflater {
 public:
  deflater() = default;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater() {
    if (ready_) deflateEnd(&zs_);
  }

  void run(std::string_view in, deflated& out) {
    if (auto err = start()) {
      out.err = err;
      return;
    }
    // zlib counts in 32 bits: the input is fed in slices, which does not
    // change the stream.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    buffer_.resize(std::max<std::size_t>(deflateBound(&zs_, static_cast<uLong>(std::min(in.size(), kSlice))), 64));
    std::size_t used = 0;
    std::size_t fed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs_.avail_in == 0 && fed < in.size()) {
        const std::size_t take = std::min(in.size() - fed, kSlice);
        zs_.next_in = reinterpret_cast<const Bytef*>(in.data() + fed);
        zs_.avail_in = static_cast<uInt>(take);
        fed += take;
      }
      if (used == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const std::size_t room = std::min<std::size_t>(buffer_.size() - used, UINT_MAX);
      zs_.next_out = reinterpret_cast<Bytef*>(buffer_.data() + used);
      zs_.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs_, fed == in.size() ? Z_FINISH : Z_NO_FLUSH);
      used += room - zs_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        out.err = base::errorf("zip: deflate failed (%d)", rc);
        return;
      }
    }
    // An exact copy: the scratch buffer stays with the thread.
    out.bytes.assign(buffer_.data(), used);
    out.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), in.size()));
    out.size = in.size();
  }

 private:
  base::Error start() {
    if (ready_) {
      if (deflateReset(&zs_) != Z_OK) return base::newError("zip: deflate reset failed");
      return base::Error();
    }
    if (deflateInit2(&zs_, kLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      return base::newError("zip: deflate cannot start");
    }
    ready_ = true;
    return base::Error();
  }

  z_stream zs_{};
  bool ready_ = false;
  std::string buffer_;
};

// What the central directory repeats about an entry already written.
struct writtenEntry {
  std::uint32_t crc;
  std::uint32_t compressedSize;
  std::uint32_t size;
  std::uint32_t offset;
};

// The fields a local header and its central directory record share, from
// "version needed" to the extra field length.
void putSharedHeaderFields(std::string& archive, std::string_view name, const writtenEntry& w) {
  put16(archive, kVersionDeflate);
  put16(archive, nameFlags(name));
  put16(archive, kMethodDeflate);
  put16(archive, 0);  // time
  put16(archive, 0);  // date
  put32(archive, w.crc);
  put32(archive, w.compressedSize);
  put32(archive, w.size);
  put16(archive, static_cast<std::uint16_t>(name.size()));
  put16(archive, 0);  // extra field length
}

}  // namespace

base::Result<std::string> zipArchiveWriter::finish() {
  const std::size_t count = entries_.size();
  // Without ZIP64 records counts and offsets are 16 and 32 bits; the
  // package limits keep archives far below both.
  if (count > 0xffff) return base::newError("zip: too many entries");
  std::size_t bound = kEndRecordSize;
  for (const entry& e : entries_) {
    const std::size_t size = e.data().size();
    if (e.name.size() > 0xffff) return base::newError("zip: FileHeader.Name too long");
    if (size > 0xffffffffu) return base::newError("zip: entry too large");
    bound += kLocalHeaderSize + kCentralHeaderSize + 2 * e.name.size() + deflateBound(nullptr, static_cast<uLong>(size));
  }
  // Reserved, not written: only the pages the archive fills are ever
  // touched, and the archive never moves while it grows.
  std::string archive;
  archive.reserve(bound);
  base::adviseHugePages(archive.data(), archive.capacity());

  const unsigned threads = threadCount(threads_, count);
  // Workers run at most this far ahead of the entry being written, so the
  // deflated bytes waiting in memory stay small.
  const std::size_t window = 4 * static_cast<std::size_t>(threads);

  std::vector<deflated> results(count);
  // Wake-ups are few and aimed: the writing thread only for the entry it
  // waits for, workers only when they wait for room in the window.
  std::mutex mu;
  std::condition_variable resultReady;
  std::condition_variable roomFree;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t awaited = kNone;  // the entry the writing thread waits for
  std::size_t blocked = 0;      // workers waiting for room
  std::size_t next = 0;         // the first entry no thread has taken
  std::size_t written = 0;      // entries already in the archive
  bool stop = false;

  // Deflates entry i and frees the bytes the writer owns.
  const auto deflateInto = [this](deflater& d, std::size_t i, deflated& out) {
    entry& e = entries_[i];
    d.run(e.data(), out);
    if (e.owns) std::string().swap(e.owned);
  };
  const auto worker = [&] {
    deflater d;
    const auto mayTake = [&] { return stop || next >= count || next < written + window; };
    while (true) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> lock(mu);
        if (!mayTake()) {
          ++blocked;
          roomFree.wait(lock, mayTake);
          --blocked;
        }
        if (stop || next >= count) return;
        i = next++;
      }
      deflated out;
      deflateInto(d, i, out);
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mu);
        out.done = true;
        results[i] = std::move(out);
        wake = awaited == i;
      }
      if (wake) resultReady.notify_one();
    }
  };

  std::vector<std::thread> pool;
  const auto joinAll = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    roomFree.notify_all();
    for (std::thread& t : pool) t.join();
  };
  // This thread deflates too, so a pool that could not start still finishes.
  try {
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
  } catch (const std::system_error&) {
  }

  deflater own;
  constexpr std::size_t kTrimEvery = std::size_t{16} << 20;
  std::size_t releasedSinceTrim = 0;
  std::vector<writtenEntry> central;
  central.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    deflated result;
    bool mine = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      while (true) {
        if (next == i) {
          next = i + 1;
          mine = true;
          break;
        }
        if (results[i].done) {
          result = std::move(results[i]);
          break;
        }
        // While entry i is still being deflated, this thread deflates the
        // next free one rather than wait: with one worker, waiting would
        // leave a CPU idle.
        if (next < count && next < i + window) {
          const std::size_t j = next++;
          lock.unlock();
          deflated ahead;
          deflateInto(own, j, ahead);
          lock.lock();
          ahead.done = true;
          results[j] = std::move(ahead);
          continue;
        }
        awaited = i;
        resultReady.wait(lock, [&] { return results[i].done; });
        awaited = kNone;
        result = std::move(results[i]);
        break;
      }
    }
    if (mine) deflateInto(own, i, result);
    if (result.err) {
      joinAll();
      return result.err;
    }
    const entry& e = entries_[i];
    if (archive.size() > 0xffffffffu || result.bytes.size() > 0xffffffffu) {
      joinAll();
      return base::newError("zip: archive too large");
    }
    const writtenEntry w{result.crc, static_cast<std::uint32_t>(result.bytes.size()),
                         static_cast<std::uint32_t>(result.size), static_cast<std::uint32_t>(archive.size())};
    put32(archive, kLocalSig);
    putSharedHeaderFields(archive, e.name, w);
    archive += e.name;
    archive += result.bytes;
    central.push_back(w);
    // Freed heap memory stays with the process until trimmed; giving it
    // back as the archive grows keeps the peak near the input's size.
    if (e.owns && (releasedSinceTrim += result.size) >= kTrimEvery) {
      ::malloc_trim(0);
      releasedSinceTrim = 0;
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      written = i + 1;
      wake = blocked > 0;
    }
    if (wake) roomFree.notify_all();
  }
  joinAll();

  const std::size_t directoryStart = archive.size();
  for (std::size_t i = 0; i < count; ++i) {
    const entry& e = entries_[i];
    const writtenEntry& w = central[i];
    put32(archive, kCentralSig);
    put16(archive, kMadeByUnix63);
    putSharedHeaderFields(archive, e.name, w);
    put16(archive, 0);  // comment length
    put16(archive, 0);  // disk number
    put16(archive, 0);  // internal attributes
    put32(archive, kUnixRegular0644);
    put32(archive, w.offset);
    archive += e.name;
  }
  if (archive.size() > 0xffffffffu) return base::newError("zip: archive too large");
  const std::size_t directorySize = archive.size() - directoryStart;
  putEndRecord(archive, static_cast<std::uint16_t>(count), static_cast<std::uint32_t>(directorySize),
               static_cast<std::uint32_t>(directoryStart));
  return archive;
}

void writeZipEntry(zipArchiveWriter& writer, std::string name, std::string_view data) {
  writer.add(std::move(name), data);
}

void writeZipEntry(zipArchiveWriter& writer, std::string name, std::string&& data) {
  writer.addOwned(std::move(name), std::move(data));
}

}  // namespace corvi::sitepackage
