/*
 * Names each record type that json-check can read and the forms it is offered in, one row per type
 * built by record_entry. The first form in a row is its default. A caller picks a row by name and
 * calls its check with the input text, a form and whether to return the diagnostic text instead of
 * the compact writing.
 */
#include "tools/vokra-core-tool/records.h"

#include "app/commands/settings.h"
#include "core/invite_link/invite_link.h"
#include "core/model/avatars.h"
#include "core/model/call.h"
#include "core/model/channel.h"
#include "core/model/content.h"
#include "core/model/directory.h"
#include "core/model/endpoints.h"
#include "core/model/event.h"
#include "core/model/invite_info.h"
#include "core/model/space_info.h"
#include "core/spaces/spaces_file.h"
#include "core/wire/blob.h"
#include "core/wire/server_msg.h"

namespace tool {

// The table is built once, on the first call, as a function-local static, so the returned span
// stays valid for the rest of the program and later calls do no work.
std::span<const RecordEntry> record_entries() {
  // Which forms a type truly parses is settled by record_entry's compile-time checks, so a form
  // listed here that the type lacks fails at run time with "forma no disponible" instead of
  // failing to compile.
  static const std::vector<RecordEntry> entries = {
      record_entry<model::SpaceInfo>("SpaceInfo",
                                     {Form::text, Form::bytes, Form::buffered, Form::value}),
      record_entry<model::Event>("Event", {Form::text, Form::bytes, Form::buffered}),
      record_entry<model::Stored>("Stored", {Form::buffered}),
      record_entry<model::PushResult>("PushResult", {Form::buffered}),
      record_entry<model::Person>("Person", {Form::text}),
      record_entry<model::Device>("Device", {Form::text}),
      record_entry<model::SpaceSettings>("SpaceSettings", {Form::text, Form::value}),
      record_entry<model::Directory>("Directory", {Form::text}),
      record_entry<model::SignedDirectory>("SignedDirectory", {Form::text, Form::buffered}),
      record_entry<model::ChannelState>("ChannelState", {Form::text}),
      record_entry<model::ChannelCreate>("ChannelCreate", {Form::value}),
      record_entry<model::ChannelUpdate>("ChannelUpdate", {Form::value}),
      record_entry<model::ChannelMembers>("ChannelMembers", {Form::value}),
      record_entry<model::KeyShare>("KeyShare", {Form::value}),
      record_entry<model::MsgContent>("MsgContent", {Form::bytes}),
      record_entry<model::EditContent>("EditContent", {Form::bytes}),
      record_entry<model::ReactionContent>("ReactionContent", {Form::bytes}),
      record_entry<model::FileRef>("FileRef", {Form::text, Form::bytes, Form::value}),
      record_entry<model::Imported>("Imported", {Form::bytes}),
      record_entry<model::Call>("Call", {Form::text, Form::bytes}),
      record_entry<model::ScreenShare>("ScreenShare", {Form::text, Form::bytes}),
      record_entry<model::Avatar>("Avatar", {Form::text, Form::buffered}),
      record_entry<model::AvatarSet>("AvatarSet", {Form::text, Form::buffered}),
      record_entry<model::SignedAvatars>("SignedAvatars", {Form::text, Form::buffered}),
      record_entry<model::Endpoints>("Endpoints", {Form::text, Form::buffered}),
      record_entry<model::SignedEndpoints>("SignedEndpoints", {Form::text, Form::buffered}),
      record_entry<model::InviteInfo>("InviteInfo", {Form::buffered}),
      record_entry<invite_link::InviteLink>("InviteLink", {Form::bytes, Form::value}),
      record_entry<invite_link::MultiLink>("MultiLink", {Form::value}),
      record_entry<spaces::SpacesFile>("SpacesFile", {Form::bytes}),
      record_entry<wire::ServerMsg>("ServerMsg", {Form::bytes}),
      record_entry<wire::BlobResp>("BlobResp", {Form::bytes}),
      record_entry<commands::AppSettings>("AppSettings", {Form::bytes, Form::value}),
  };
  // The span is only a view of the static vector; adding a record means one more row above and the
  // include for its type.
  return entries;
}

}  // namespace tool
