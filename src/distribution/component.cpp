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
#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/fs/file_copy.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

fs::path partial_path(const fs::path& destination) {
  fs::path p = destination;
  p.replace_extension("partial");
  return p;
}

// Copies the first `count` bytes of `from` to `to`; the errno of a failing
// read or write, or EIO when `from` holds fewer bytes.
int copy_prefix(int from, int to, std::uint64_t count) {
  if (::lseek(from, 0, SEEK_SET) != 0) return errno;
  std::uint64_t done = 0;
  if (const int e = support::copy_file_bytes(from, to, {}, &done, count); e != 0) return e;
  return done == count ? 0 : EIO;
}

// One attempt at one source; "cancelled" ends the whole download, anything
// else moves on. Returns true when the partial file now verifies. The partial
// file is never written where it stands: each attempt writes a new file (the
// kept bytes copied first when the source resumes) that takes the partial
// name, also when the attempt breaks off, so the next one can resume.
Result<bool> try_source(TransferContext& ctx, const support::BeneathDir& tree, const Pack& pack,
                        const std::string& source, const fs::path& partial) {
  if (auto c = check_cancelled(ctx); !c) return std::unexpected(c.error());
  auto partial_name = below(tree, partial);
  if (!partial_name) return std::unexpected(partial_name.error());
  // What an earlier attempt kept; anything but a regular file there is
  // nothing kept, and is replaced as a name.
  support::OwnedFd kept;
  std::uint64_t existing = 0;
  if (auto fd = tree.open_for_reading(*partial_name)) {
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0) {
      kept = std::move(*fd);
      existing = static_cast<std::uint64_t>(st.st_size);
    }
  } else if (fd.error().is_link()) {
    return std::unexpected(Error("release_path_is_link"));
  }
  if (existing >= pack.bytes) {
    if (verify_file(tree, partial, pack.bytes, pack.sha256)) return true;
    if (auto r = remove_below(tree, partial); !r) return std::unexpected(r.error());
    kept.close();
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

  auto file = new_file_below(tree, partial);
  if (!file) return std::unexpected(file.error());
  if (resume) {
    if (const int err = copy_prefix(kept.get(), file->get(), existing); err != 0) {
      return std::unexpected(os_error_text(err, partial));
    }
  }
  kept.close();
  // A broken-off attempt keeps what arrived, for the next one to resume.
  const auto keep = [&](Error error) -> Result<bool> {
    (void)finish_below(*file, partial);
    return std::unexpected(std::move(error));
  };
  std::uint64_t written = resume ? existing : 0;
  for (;;) {
    auto chunk = (*response)->next_chunk(*ctx.cancel);
    if (!chunk) return keep(chunk.error());
    if (auto c = check_cancelled(ctx); !c) return keep(c.error());
    if (!*chunk) break;
    written += (*chunk)->size();
    if (written > pack.bytes) return keep(Error("unexpected_download_length"));
    if (const int err = support::write_all(file->get(), **chunk); err != 0) {
      return std::unexpected(os_error_text(err, partial));
    }
    ctx.transferred_bytes += (*chunk)->size();
    report_progress(ctx, "downloading", written, pack.bytes);
  }
  if (auto done = finish_below(*file, partial); !done) return std::unexpected(done.error());
  report_progress(ctx, "verifying", written, pack.bytes);
  if (verify_file(tree, partial, pack.bytes, pack.sha256)) return true;
  if (auto r = remove_below(tree, partial); !r) return std::unexpected(r.error());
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

// Writes the file's byte range of the open pack `in` (named `pack_file` in
// messages) as a new file at `target`; a pack that ends early leaves the
// target as it was.
Result<void> cut_from_pack(const support::BeneathDir& tree, int in, const fs::path& pack_file, const FileObject& file,
                           const fs::path& target) {
  auto out = new_file_below(tree, target);
  if (!out) return std::unexpected(out.error());
  std::string buffer(65536, '\0');
  std::uint64_t left = file.bytes;
  off_t at = static_cast<off_t>(file.offset);
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::pread(in, buffer.data(), want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno, pack_file));
    }
    if (n == 0) break;
    if (const int err = support::write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        err != 0) {
      return std::unexpected(os_error_text(err, target));
    }
    left -= static_cast<std::uint64_t>(n);
    at += n;
  }
  if (left > 0) return std::unexpected(Error("incomplete_release_pack"));
  return finish_below(*out, target);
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

Result<void> download_pack(TransferContext& ctx, const support::BeneathDir& tree, const Pack& pack,
                           const fs::path& destination) {
  if (verify_file(tree, destination, pack.bytes, pack.sha256)) {
    ctx.reused_bytes += pack.bytes;
    return {};
  }
  const fs::path partial = partial_path(destination);
  bool done = false;
  for (const std::string& source : rank_sources(ctx, pack)) {
    auto attempt = try_source(ctx, tree, pack, source, partial);
    if (attempt && *attempt) {
      done = true;
      break;
    }
    if (!attempt && attempt.error() == "cancelled") return std::unexpected(attempt.error());
  }
  if (!done) return std::unexpected(Error("sources_failed_retry_or_offline"));
  return rename_below(tree, partial, destination);
}

Result<void> stage_component(TransferContext& ctx, const support::BeneathDir& tree,
                             const std::vector<FileObject>& files, const Pack& pack,
                             const fs::path& staging, const std::optional<fs::path>& previous,
                             const SuppliedPack* supplied_pack, const fs::path& pack_cache) {
  if (auto made = make_folders_below(tree, staging); !made) return made;
  std::uint64_t total = 0;
  for (const FileObject& f : files) total += f.bytes;
  std::uint64_t completed = 0;
  // The pack files are cut from: the supplied one once it verifies, else the
  // whole pack once downloaded below the root.
  int pack_fd = -1;
  fs::path pack_file;
  support::OwnedFd downloaded;
  if (supplied_pack != nullptr && verify_open_file(supplied_pack->fd.get(), pack.bytes, pack.sha256)) {
    pack_fd = supplied_pack->fd.get();
    pack_file = supplied_pack->path;
  }

  for (const FileObject& file : files) {
    if (auto c = check_cancelled(ctx); !c) return c;
    auto target = join_release_path(tree, staging, file.path);
    if (!target) return std::unexpected(target.error());
    if (verify_file(tree, *target, file.bytes, file.sha256)) {
      ctx.reused_bytes += file.bytes;
    } else {
      std::optional<fs::path> previous_copy;
      if (previous) {
        auto p = join_release_path(tree, *previous, file.path);
        if (p && verify_file(tree, *p, file.bytes, file.sha256)) previous_copy = *p;
      }
      if (!target->has_parent_path()) return std::unexpected(Error("invalid_release_path"));
      if (auto made = make_folders_below(tree, target->parent_path()); !made) return made;

      if (previous_copy) {
        if (auto c = copy_file_below(tree, *previous_copy, *target); !c) return c;
        ctx.reused_bytes += file.bytes;
      } else if (file.bytes == 0) {
        if (auto w = write_file_below(tree, *target, ""); !w) return w;
      } else if (pack_fd >= 0) {
        if (auto cut = cut_from_pack(tree, pack_fd, pack_file, file, *target); !cut) return cut;
      } else {
        Result<void> cancelled;
        auto body = fetch_range(ctx, pack, file, cancelled);
        if (!cancelled) return cancelled;
        if (body) {
          if (auto w = write_file_below(tree, *target, *body); !w) return w;
        } else {
          ctx.full_pack = true;
          report_progress(ctx, "full-pack", completed, total);
          if (auto d = download_pack(ctx, tree, pack, pack_cache); !d) return d;
          auto opened = open_below(tree, pack_cache);
          if (!opened) return std::unexpected(opened.error());
          downloaded = std::move(*opened);
          pack_fd = downloaded.get();
          pack_file = pack_cache;
          if (auto cut = cut_from_pack(tree, pack_fd, pack_file, file, *target); !cut) return cut;
        }
      }
    }
    if (!verify_file(tree, *target, file.bytes, file.sha256)) return std::unexpected(Error("component_integrity_failed"));
    completed += file.bytes;
    report_progress(ctx, "staging", completed, total);
  }
  return {};
}

}  // namespace qor::dist
