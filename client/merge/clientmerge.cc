// The operations every merge shares and the creation of a merge by mode.
#include "client/api/clientmerge.h"

#include "files/filesys.h"
#include "support/error.h"

ClientMerge::~ClientMerge() = default;

ClientMerge* ClientMerge::Create(ClientUser*, uint32_t, uint32_t, uint32_t, uint32_t, int) {
  return nullptr;
}

const StrPtr* ClientMerge::MergedDigest() { return nullptr; }
const StrPtr* ClientMerge::YoursDigest() { return nullptr; }
const StrPtr* ClientMerge::TheirsDigest() { return nullptr; }
void ClientMerge::SetNames(const StrPtr*, const StrPtr*, const StrPtr*) {}
void ClientMerge::SetExpectedDigest(const StrPtr*, Error*) {}
void ClientMerge::SetShowAll() {}
void ClientMerge::SetDiffFlags(const StrPtr*) {}

int ClientMerge::ChmodResultStatus(const char* perms, Error* e) {
  ChmodResult(perms, e);
  return 0;
}
