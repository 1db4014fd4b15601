/*
 * Expands the shared record forms for both endpoint records and builds the signed bytes: a fixed
 * prefix, then the body's own writing.
 */
#include "core/model/endpoints.h"

#include "core/model/write_to.h"

namespace model {

VOKRA_RECORD_FORMS(Endpoints)
VOKRA_RECORD_FORMS(SignedEndpoints)

std::string SignedEndpoints::signed_bytes() const {
  std::string out = "vokra endpoints|";
  body.serialize(out);
  return out;
}

}  // namespace model
