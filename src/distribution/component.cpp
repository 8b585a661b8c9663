#include "distribution/component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "distribution/file_io.h"
#include "distribution/installed.h"
#include "distribution/paths.h"
#include "support/beneath_root.h"
#include "support/digest.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

fs::path partial_path(const fs::path& destination) {
  fs::path p = destination;
  p.replace_extension("partial");
  return p;
}

std::uint64_t length_or_zero(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno, path));
  return {};
}

// Writes `bytes` as the whole content of `path`, flushed; links are not followed.
Result<void> write_target(const fs::path& path, std::string_view bytes) {
  support::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno, path));
  if (auto w = write_all(fd.get(), bytes, path); !w) return w;
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return std::unexpected(os_error_text(errno, path));
  return {};
}

// One attempt at one source; "cancelled" ends the whole download, anything
// else moves on. Returns true when the partial file now verifies.
Result<bool> try_source(TransferContext& ctx, const Pack& pack, const std::string& source, const fs::path& partial) {
  if (auto c = check_cancelled(ctx); !c) return std::unexpected(c.error());
  std::uint64_t existing = length_or_zero(partial);
  if (existing >= pack.bytes) {
    if (verify_file(partial, pack.bytes, pack.sha256)) return true;
    if (auto r = remove_file(partial); !r) return std::unexpected(r.error());
    existing = 0;
  }
  HttpClient::Headers headers{{"Accept-Encoding", "identity"}};
  if (existing > 0) headers.emplace_back("Range", fmt::format("bytes={}-", existing));
  auto response = send_or_cancel(ctx, source, headers);
  if (!response) return std::unexpected(response.error());
  const bool resume = existing > 0 && parse_content_range(**response, existing, pack.bytes - 1, pack.bytes);
  const long status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(Error("source_unavailable"));
  if (status == 206 && !resume) return std::unexpected(Error("invalid_content_range"));

  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (resume ? O_APPEND : O_TRUNC);
  support::OwnedFd fd(::open(partial.c_str(), flags, 0644));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno, partial));
  std::uint64_t written = resume ? existing : 0;
  for (;;) {
    auto chunk = (*response)->next_chunk(*ctx.cancel);
    if (!chunk) return std::unexpected(chunk.error());
    if (auto c = check_cancelled(ctx); !c) return std::unexpected(c.error());
    if (!*chunk) break;
    written += (*chunk)->size();
    if (written > pack.bytes) return std::unexpected(Error("unexpected_download_length"));
    if (auto w = write_all(fd.get(), **chunk, partial); !w) return std::unexpected(w.error());
    ctx.transferred_bytes += (*chunk)->size();
    report_progress(ctx, "downloading", written, pack.bytes);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return std::unexpected(os_error_text(errno, partial));
  report_progress(ctx, "verifying", written, pack.bytes);
  if (verify_file(partial, pack.bytes, pack.sha256)) return true;
  if (auto r = remove_file(partial); !r) return std::unexpected(r.error());
  return std::unexpected(Error("download_integrity_failed"));
}

// The file's own byte range from the first source that serves it exactly.
std::optional<std::string> fetch_range(TransferContext& ctx, const Pack& pack, const FileObject& file,
                                       Result<void>& cancelled) {
  const std::uint64_t end = file.offset + file.bytes - 1;
  for (const std::string& source : pack.sources) {
    if (auto c = check_cancelled(ctx); !c) {
      cancelled = c;
      return std::nullopt;
    }
    auto response = send_or_cancel(ctx, source,
                                   {{"Range", fmt::format("bytes={}-{}", file.offset, end)},
                                    {"Accept-Encoding", "identity"}});
    if (!response || !parse_content_range(**response, file.offset, end, pack.bytes)) continue;
    std::string body;
    bool ok = true;
    for (;;) {
      auto chunk = (*response)->next_chunk(*ctx.cancel);
      if (!chunk || (*chunk && body.size() + (*chunk)->size() > file.bytes)) {
        ok = false;
        break;
      }
      if (!*chunk) break;
      body += **chunk;
      ctx.transferred_bytes += (*chunk)->size();
      report_progress(ctx, "downloading", body.size(), file.bytes);
    }
    if (ok && body.size() == file.bytes && support::sha256_hex(body) == file.sha256) return body;
  }
  return std::nullopt;
}

Result<void> cut_from_pack(const fs::path& pack_file, const FileObject& file, const fs::path& target) {
  support::OwnedFd in(::open(pack_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error_text(errno, pack_file));
  if (::lseek(in.get(), static_cast<off_t>(file.offset), SEEK_SET) < 0) {
    return std::unexpected(os_error_text(errno, pack_file));
  }
  support::OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.get() < 0) return std::unexpected(os_error_text(errno, target));
  std::string buffer(65536, '\0');
  std::uint64_t left = file.bytes;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::read(in.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno, pack_file));
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), target); !w) {
      return w;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  if (::fsync(out.get()) != 0 || out.close() != 0) return std::unexpected(os_error_text(errno, target));
  if (left > 0) return std::unexpected(Error("incomplete_release_pack"));
  return {};
}

Result<void> copy_file_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error_text(ec.value(), to));
  return {};
}

constexpr std::chrono::seconds kProbeDeadline{5};
constexpr std::uint64_t kProbeBytes = 65536;

// Results of the concurrent probes, in the order they finished.
struct ProbeBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> results;  // successful probes only
  std::size_t finished = 0;                                               // probes that ended, any way
  std::atomic<bool> abort{false};                                         // set when the wait is cancelled
};

// How long `source` took to deliver the first bytes of the pack, or none.
std::optional<std::chrono::nanoseconds> probe_source(HttpClient& client, const std::string& source,
                                                     std::uint64_t pack_bytes, const std::atomic<bool>& abort) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t end = std::min(pack_bytes - 1, kProbeBytes - 1);
  auto response = client.send(source, {{"Range", fmt::format("bytes=0-{}", end)}, {"Accept-Encoding", "identity"}},
                              abort, start + kProbeDeadline);
  if (!response || !parse_content_range(**response, 0, end, pack_bytes)) return std::nullopt;
  auto chunk = (*response)->next_chunk(abort);
  if (!chunk || !*chunk || (*chunk)->empty() || (*chunk)->size() > kProbeBytes) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

// The sources in the order they are tried: probed ones by speed (ties in
// finishing order), then the rest in pack order.
std::vector<std::string> rank_sources(const TransferContext& ctx, const Pack& pack) {
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> probed;
  if (ctx.client) {
    auto board = std::make_shared<ProbeBoard>();
    std::vector<std::thread> probes;
    for (const std::string& source : pack.sources) {
      probes.emplace_back([board, client = ctx.client, source, bytes = pack.bytes] {
        auto took = probe_source(*client, source, bytes, board->abort);
        std::lock_guard<std::mutex> lock(board->mutex);
        if (took) board->results.emplace_back(*took, source);
        ++board->finished;
        board->changed.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> lock(board->mutex);
      while (board->finished < probes.size()) {
        if (ctx.cancel->load()) {
          board->abort = true;
          break;
        }
        board->changed.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    for (std::thread& t : probes) t.join();
    probed = board->results;
  }
  std::stable_sort(probed.begin(), probed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> order;
  for (const auto& [took, source] : probed) order.push_back(source);
  for (const std::string& source : pack.sources) {
    if (std::find(order.begin(), order.end(), source) == order.end()) order.push_back(source);
  }
  return order;
}

}  // namespace

Result<void> download_pack(TransferContext& ctx, const Pack& pack, const fs::path& destination) {
  if (verify_file(destination, pack.bytes, pack.sha256)) {
    ctx.reused_bytes += pack.bytes;
    return {};
  }
  const fs::path partial = partial_path(destination);
  bool done = false;
  for (const std::string& source : rank_sources(ctx, pack)) {
    auto attempt = try_source(ctx, pack, source, partial);
    if (attempt && *attempt) {
      done = true;
      break;
    }
    if (!attempt && attempt.error() == "cancelled") return std::unexpected(attempt.error());
  }
  if (!done) return std::unexpected(Error("sources_failed_retry_or_offline"));
  if (::rename(partial.c_str(), destination.c_str()) != 0) return std::unexpected(os_error_text(errno, destination));
  return {};
}

Result<void> stage_component(TransferContext& ctx, const std::vector<FileObject>& files, const Pack& pack,
                             const fs::path& staging, const std::optional<fs::path>& previous,
                             const std::optional<fs::path>& supplied_pack, const fs::path& pack_cache) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(os_error_text(ec.value(), staging));
  std::uint64_t total = 0;
  for (const FileObject& f : files) total += f.bytes;
  std::uint64_t completed = 0;
  std::optional<fs::path> pack_file;
  if (supplied_pack && verify_file(*supplied_pack, pack.bytes, pack.sha256)) pack_file = *supplied_pack;

  for (const FileObject& file : files) {
    if (auto c = check_cancelled(ctx); !c) return c;
    auto target = join_release_path(staging, file.path);
    if (!target) return std::unexpected(target.error());
    if (verify_file(*target, file.bytes, file.sha256)) {
      ctx.reused_bytes += file.bytes;
    } else {
      std::optional<fs::path> previous_copy;
      if (previous) {
        auto p = join_release_path(*previous, file.path);
        if (p && verify_file(*p, file.bytes, file.sha256)) previous_copy = *p;
      }
      if (!target->has_parent_path()) return std::unexpected(Error("invalid_release_path"));
      fs::create_directories(target->parent_path(), ec);
      if (ec) return std::unexpected(os_error_text(ec.value(), target->parent_path()));

      if (previous_copy) {
        if (auto c = copy_file_over(*previous_copy, *target); !c) return c;
        ctx.reused_bytes += file.bytes;
      } else if (file.bytes == 0) {
        if (auto w = write_target(*target, ""); !w) return w;
      } else if (pack_file) {
        if (auto cut = cut_from_pack(*pack_file, file, *target); !cut) return cut;
      } else {
        Result<void> cancelled;
        auto body = fetch_range(ctx, pack, file, cancelled);
        if (!cancelled) return cancelled;
        if (body) {
          if (auto w = write_target(*target, *body); !w) return w;
        } else {
          ctx.full_pack = true;
          report_progress(ctx, "full-pack", completed, total);
          if (auto d = download_pack(ctx, pack, pack_cache); !d) return d;
          pack_file = pack_cache;
          if (auto cut = cut_from_pack(*pack_file, file, *target); !cut) return cut;
        }
      }
    }
    if (!verify_file(*target, file.bytes, file.sha256)) return std::unexpected(Error("component_integrity_failed"));
    completed += file.bytes;
    report_progress(ctx, "staging", completed, total);
  }
  return {};
}

}  // namespace qor::dist
