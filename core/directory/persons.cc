/*
 * Lists person ids from a Directory: remove_ai_persons filters a given id list through
 * find_person, while the other two walk dir.persons in order, skipping inactive persons and, in
 * one of them, persons of role ia.
 */
#include "core/directory/persons.h"

#include "core/directory/lookup.h"

namespace directory {

void remove_ai_persons(std::vector<std::string>& ids, const model::Directory& dir) {
  std::erase_if(ids, [&](const std::string& id) {
    auto p = find_person(dir, id);
    // An id that find_person does not resolve gives an empty optional here, so it is kept.
    return p && p->role == model::Role::ia;
  });
}

std::vector<std::string> active_non_ai_ids(const model::Directory& dir) {
  std::vector<std::string> out;
  for (const auto& p : dir.persons) {
    if (p.active && p.role != model::Role::ia) out.push_back(p.id);
  }
  return out;
}

std::vector<std::string> active_ids(const model::Directory& dir) {
  std::vector<std::string> out;
  for (const auto& p : dir.persons) {
    if (p.active) out.push_back(p.id);
  }
  return out;
}

}  // namespace directory
