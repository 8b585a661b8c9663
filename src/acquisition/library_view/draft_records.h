#pragma once
// The records of recipe selection drafts: the stored draft document and the
// parameters of recipeDraft.save, recipeDraft.addSelection and
// recipeDraft.get. Shapes only; the draft store checks the values.

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/library_view/maintenance_records.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

struct RecipeDraft {
  std::string schema_version;
  std::string kind;
  std::string draft_id;
  std::string title;
  std::string created_at;
  std::vector<DraftSelection> selections;
};

struct DraftSaveRequest {
  std::string schema_version;
  std::string draft_id;
  std::string title;
  std::uint64_t base_revision = 0;
  std::vector<DraftSelection> selections;
};

struct DraftAddRequest {
  std::string schema_version;
  std::string draft_id;
  std::uint64_t base_revision = 0;
  std::vector<DraftSelection> selections;
};

struct DraftGetRequest {
  std::string schema_version;
  std::string draft_id;
};

}  // namespace qor::acquisition

namespace qor::codec {
#define QOR_DRAFT_RECORD(Type, Name)               \
  template <>                                      \
  struct Record<acquisition::Type> {               \
    static constexpr std::string_view name = Name; \
    static const Members<acquisition::Type>& members(); \
  };
QOR_DRAFT_RECORD(DraftSelection, "Selection")
QOR_DRAFT_RECORD(RecipeDraft, "Draft")
QOR_DRAFT_RECORD(DraftSaveRequest, "Save")
QOR_DRAFT_RECORD(DraftAddRequest, "Add")
QOR_DRAFT_RECORD(DraftGetRequest, "Get")
#undef QOR_DRAFT_RECORD
}  // namespace qor::codec
