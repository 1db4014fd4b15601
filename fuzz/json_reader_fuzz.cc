// Fuzzes the JSON engine on arbitrary bytes: no input may crash it, and whatever it accepts it
// must write so that reading the writing and writing again gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json/content.h"
#include "base/json/readers.h"
#include "base/json/value.h"
#include "core/model/avatars.h"
#include "core/model/call.h"
#include "core/model/channel.h"
#include "core/model/content.h"
#include "core/model/directory.h"
#include "core/model/endpoints.h"
#include "core/model/event.h"
#include "core/model/space_info.h"
#include "core/spaces/spaces_file.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
  }
}

// write ∘ read ∘ write is the identity on the writing, compact and indented.
template <class Tree>
void check_tree(const Tree& t) {
  const std::string once = t.to_string();
  auto again = Tree::from_str(once);
  require(again.has_value(), "a tree's writing does not read back");
  require(again->to_string() == once, "a tree's writing is not stable");
  auto pretty = Tree::from_str(t.to_pretty_string());
  require(pretty.has_value() && pretty->to_string() == once, "indented writing differs");
}

template <class Tree>
void check_forms_agree(std::string_view text, std::span<const std::uint8_t> bytes) {
  auto a = Tree::from_str(text);
  auto b = Tree::from_slice(bytes);
  require(a.has_value() == b.has_value(), "text and bytes forms disagree");
  if (!a) {
    require(a.error().display() == b.error().display(), "text and bytes errors differ");
    return;
  }
  require(*a == *b, "text and bytes trees differ");
  check_tree(*a);
}

// A record read from text writes a text that reads back as the same record and writes the same.
template <class T>
void check_text_record(std::string_view text) {
  auto rec = T::from_str(text);
  if (!rec) return;
  const std::string once = rec->serialize();
  auto again = T::from_str(once);
  require(again.has_value() && again->serialize() == once, "record writing is not stable");
  require(*again == *rec, "record changes through its writing");
}

// A decrypted body read from bytes writes bytes that read back as the same body.
template <class T>
void check_bytes_record(std::span<const std::uint8_t> bytes) {
  auto rec = T::from_slice(bytes);
  if (!rec) return;
  const std::string once = rec->serialize();
  auto again = T::from_slice(
      {reinterpret_cast<const std::uint8_t*>(once.data()), once.size()});
  require(again.has_value() && again->serialize() == once, "body writing is not stable");
  require(*again == *rec, "body changes through its writing");
}

// A body record read from a value gives a value that reads back as the same record.
template <class T>
void check_value_record(const json::Value& v) {
  auto rec = T::from_value(v);
  if (!rec) return;
  const json::Value once = rec->to_value();
  auto again = T::from_value(once);
  require(again.has_value() && *again == *rec, "body record changes through its value");
  require(again->to_value() == once, "body record value is not stable");
}

void check_core_records(std::string_view text, const json::Content* content,
                        const json::Value* value) {
  check_text_record<model::Event>(text);
  check_text_record<model::ChannelState>(text);
  check_text_record<model::Directory>(text);
  check_text_record<model::Call>(text);
  check_text_record<model::ScreenShare>(text);
  check_text_record<model::FileRef>(text);
  check_text_record<model::SignedAvatars>(text);
  check_text_record<model::SignedEndpoints>(text);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  check_bytes_record<model::MsgContent>(bytes);
  check_bytes_record<model::EditContent>(bytes);
  check_bytes_record<model::ReactionContent>(bytes);

  // What the raw text form reads, the buffered form of anchor messages reads the same.
  auto event = model::Event::from_str(text);
  if (event && content) {
    auto buffered = model::Event::visit_content(content->view());
    require(buffered.has_value() && *buffered == *event, "buffered event differs");
  }

  auto signed_dir = model::SignedDirectory::from_str(text);
  if (signed_dir) {
    auto stored = signed_dir->serialize();
    require(stored.has_value(), "a read signed directory does not write");
    auto again = model::SignedDirectory::from_str(*stored);
    require(again.has_value() && *again == *signed_dir, "signed directory changes when stored");
    require(again->signed_bytes() == signed_dir->signed_bytes(), "signed bytes change");
    if (content) {
      auto buffered = model::SignedDirectory::from_content(content->view());
      require(buffered.has_value() && *buffered == *signed_dir, "buffered directory differs");
    }
  }

  if (value) {
    check_value_record<model::ChannelCreate>(*value);
    check_value_record<model::ChannelUpdate>(*value);
    check_value_record<model::ChannelMembers>(*value);
    check_value_record<model::KeyShare>(*value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  check_forms_agree<json::Value>(text, bytes);
  check_forms_agree<json::OrderedValue>(text, bytes);

  auto value = json::Value::from_slice(bytes);
  if (value) require(json::validate(bytes).has_value(), "a read value does not validate");

  auto content = json::Content::from_slice(bytes);
  if (content) {
    check_tree(content->view().tree());
  }

  auto rec = model::SpaceInfo::from_str(text);
  auto rec_bytes = model::SpaceInfo::from_slice(bytes);
  require(rec.has_value() == rec_bytes.has_value(), "record text and bytes forms disagree");
  if (rec) {
    const std::string once = rec->serialize();
    auto again = model::SpaceInfo::from_str(once);
    require(again.has_value() && again->serialize() == once, "record writing is not stable");
    require(*again == *rec, "record changes through its writing");
    // The trees hold the same members, so when they read at all they read the same record.
    if (content) {
      auto from_content = model::SpaceInfo::from_content(content->view());
      require(from_content.has_value() && *from_content == *rec, "buffered form differs");
    }
    if (value) {
      auto from_value = model::SpaceInfo::from_value(*value);
      require(from_value.has_value() && *from_value == *rec, "value form differs");
    }
  } else {
    require(rec.error().display() == rec_bytes.error().display(), "record errors differ");
  }

  check_core_records(text, content ? &*content : nullptr, value ? &*value : nullptr);
  // spaces.json is read from its bytes and written indented: write ∘ read ∘ write is stable.
  if (auto file = spaces::SpacesFile::from_slice(bytes)) {
    const std::string once = file->serialize_indented();
    auto again = spaces::SpacesFile::from_slice(
        {reinterpret_cast<const std::uint8_t*>(once.data()), once.size()});
    require(again.has_value() && *again == *file, "spaces file changes through its writing");
    require(again->serialize_indented() == once, "spaces file writing is not stable");
  }
  return 0;
}
