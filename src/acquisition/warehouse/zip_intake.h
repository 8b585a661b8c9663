#pragma once
// Expansion of a stored ZIP copy into expanded/<copyId>/ beside it, so that
// the files inside become stored copies (archive members) of the same item.
//
// The expansion is defensive: it re-checks the archive's recorded digest,
// refuses archives beyond fixed limits (10,000 entries, 8 GiB declared or
// written), entry names that could leave the folder or that Windows cannot
// hold, links, encrypted entries, methods other than stored and Deflate,
// names that collide ignoring case and local headers that disagree with the
// central directory (zip_local_headers.h); it writes into ".qor-expand-<stamp>",
// swaps by rename, records every member in one store transaction, undoes
// the swap when the store refuses, and never replaces an earlier expansion
// whose files were changed. Every outcome is an ExpansionReport.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "acquisition/library_download/records.h"
#include "bdl-store/warehouse.h"
#include "support/expansion_bound.h"

struct zip;  // libzip's archive (zip_t)

namespace qor::acquisition {

inline constexpr std::uint64_t ZIP_MAX_ENTRIES = 10'000;
// The bound every archive expansion shares (support/expansion_bound.h).
inline constexpr std::uint64_t ZIP_MAX_BYTES = support::EXPANSION_MAX_BYTES;

using CancelPoll = std::function<bool()>;
// (files written so far, bytes written so far).
using ExpansionProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Expands `archive` (an original copy inside `warehouse_root`) and records
// the outcome in the store; runs on the caller's thread.
ExpansionReport expand_archive(bdl::BdlStore& store, const support::RootName& warehouse_root,
                               const bdl::ArtifactCopy& archive, const std::string& updated_at,
                               const CancelPoll& cancelled, const ExpansionProgress& progress);

// One accepted entry of the planning pass, in central-directory order.
struct ExpansionPlanEntry {
  std::string path;            // the normalised entry path
  std::uint64_t index = 0;     // the entry's index in the archive
  bool directory = false;      // the decoded name ends with "/" or a backslash
  std::uint64_t declared = 0;  // the declared uncompressed size
};

// The planning and ancestor passes of an expansion over `za`, libzip's view
// of the archive whose bytes `headers_fd` reads (both borrowed; the
// descriptor is read with pread only). Reads metadata and local headers,
// decompresses and writes nothing. The plan, or the code that ends the
// expansion: "cancelled", "zip_invalid", "zip_limit_exceeded",
// "zip_encrypted", "zip_unsafe_path" or "zip_path_collision".
std::expected<std::vector<ExpansionPlanEntry>, std::string> plan_archive_entries(zip* za, int headers_fd,
                                                                                 const CancelPoll& cancelled);

// Test seam: asked, when set, before each step of the swap at the end of an
// expansion ("set_aside": the earlier expansion to the old folder, "swap_in":
// the temporary folder to the target, "restore": the old folder back,
// "take_back": the target back to the temporary folder, "record": the
// members into the store); true makes that step fail as the file system or
// the store would.
extern std::function<bool(std::string_view step)> expansion_swap_fault;

// Test seam: asked, when set, before each wait for the disk that makes an
// expansion durable: before its swap, "member <entry path>" (a member file,
// in writing order) and, unless one commit makes all durable (below),
// "folder <path>" (a folder made below the temporary folder, deepest first,
// "folder " alone being the temporary folder itself); after the swap_in step,
// "expansion folder" (the expansion folder's entries, and with one commit
// everything before them) and, unless one commit, "base folder" (its
// parent, when the expansion made it). True makes that wait fail as a
// failing disk would.
extern std::function<bool(std::string_view what)> expansion_flush_fault;

// Test seam: when set, whether the expansion takes its folder's file system
// for one whose fsync commits every earlier change in order (members' pages
// written, then one fsync after the swap) or not (an fsync per member and
// per folder before the swap), in place of asking the file system.
extern std::optional<bool> expansion_ordered_journal;

// True when the last component's extension is "zip" in any ASCII case (a
// name whose only dot is its first character has none).
bool is_zip_extension(std::string_view path);

// The entry name with backslashes as "/" and one trailing "/" dropped, or
// "zip_unsafe_path" when it breaks a path rule.
std::expected<std::string, std::string> normalize_entry_path(std::string_view name);

// An entry name as text: valid UTF-8 as it is, else CP932 when it decodes
// cleanly, else CP437.
std::string decode_entry_name(std::string_view raw);

// An entry name as the ZIP format prescribes, without guessing: UTF-8 when
// the entry's flag bit 11 is set (bytes that are not UTF-8 become U+FFFD),
// else code page 437 byte by byte.
std::string decode_entry_name_by_flag(std::string_view raw, std::uint16_t flags);

// "sha256:" + hex of the regular file `relative` below `folder` (no link
// followed), polling `cancelled` before each 1 MiB read;
// "expansion_io_failed" or "cancelled".
std::expected<std::string, std::string> file_sha256_text(const support::BeneathDir& folder, std::string_view relative,
                                                         const CancelPoll& cancelled);

// Every file below `folder`, depth first, as "/"-separated names relative to
// it; a link (or a FIFO, a device) is "expansion_content_changed", a
// listing error "expansion_io_failed".
std::expected<std::vector<std::string>, std::string> collect_expanded_files(const support::BeneathDir& folder);

}  // namespace qor::acquisition
