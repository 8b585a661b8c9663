#pragma once
// The one rule by which a Unity package's names become project paths, kept
// in step with the editor package's reader (BridgePackageOperations
// .LogicalPath and .IsWritableLogicalPath), so that what staging accepts is
// exactly what the editor writes, at the same path:
//
// A pathname record's content is the UTF-8 text exactly as the editor reads
// it: no byte-order mark is dropped. It is trimmed of Unicode white space at
// both ends, backslashes become "/", and "." segments are dropped. Then
//  - a text holding a byte-order mark (U+FEFF) or a control character (C0,
//    DEL or C1) anywhere refuses the whole archive: the editor would read
//    it as another path than staging does;
//  - a path under "Packages/" refuses the whole archive (the VPM channel
//    boundary);
//  - a path under "Assets/" with no empty or ".." segment and no ":" is
//    accepted;
//  - every other path is ignored (extracted, never listed or written).
//
// An entry name becomes its manifest key (the file's path below the
// extraction folder, as the editor forms it from the folders it walks) by
// dropping "." and empty segments, so "./g1/asset" and "g1//asset" are
// listed as "g1/asset".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::bridge {

// What a pathname record names.
struct PathnameVerdict {
  enum class Kind { accepted, ignored, refused_text, refused_packages };
  Kind kind = Kind::ignored;
  std::string asset_path;  // the normalised path (for a refusal: the text as read, trimmed)
};

// The verdict on a pathname record whose content is `content` (valid UTF-8;
// the caller refuses other bytes).
PathnameVerdict pathname_verdict(std::string_view content);

// The manifest key of an entry named `path_text` ("/" separators): its
// segments without "." and empty ones, joined with "/". Empty when nothing
// is left.
std::string staged_entry_key(std::string_view path_text);

}  // namespace qor::bridge
