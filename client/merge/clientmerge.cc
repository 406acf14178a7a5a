// The operations every merge shares and the creation of a merge by mode.
#include "client/api/clientmerge.h"

#include <memory>

#include "client/merge/clientmerge2.h"
#include "client/merge/clientmerge3.h"
#include "files/filesys.h"
#include "support/error.h"

// Creates the merge object for a mode and gives the defaults for operations a merge need not
// support. Create gets the file objects from the ClientUser and passes their ownership to the
// merge; it returns null for an unknown mode or when a file object it needs is missing. By default
// there are no digests, and the expected digest, show-all and diff flags are ignored.
ClientMerge::~ClientMerge() = default;

ClientMerge* ClientMerge::Create(ClientUser* ui, uint32_t yoursType, uint32_t resultType,
                                 uint32_t theirsType, uint32_t baseType, int mode) {
  std::unique_ptr<FileSys> yours(ui->File(yoursType));
  std::unique_ptr<FileSys> theirs(ui->File(theirsType));
  if (!yours || !theirs) return nullptr;
  // Theirs, like result and base below, is a temporary that must not outlast the merge; yours is
  // the user's own file and is not marked.
  theirs->SetDeleteOnClose();
  if (mode == kTwoWay) return new ClientMerge2(ui, std::move(yours), std::move(theirs));
  if (mode != kThreeWay && mode != kThreeWayNoBase) return nullptr;
  std::unique_ptr<FileSys> result(ui->File(resultType));
  std::unique_ptr<FileSys> base(ui->File(baseType));
  if (!result || !base) return nullptr;
  result->SetDeleteOnClose();
  base->SetDeleteOnClose();
  if (mode == kThreeWay)
    return new ClientMerge3(ui, std::move(yours), std::move(result), std::move(theirs),
                            std::move(base));
  return new ClientMerge32(ui, std::move(yours), std::move(result), std::move(theirs),
                           std::move(base));
}

const StrPtr* ClientMerge::MergedDigest() { return nullptr; }
const StrPtr* ClientMerge::YoursDigest() { return nullptr; }
const StrPtr* ClientMerge::TheirsDigest() { return nullptr; }
void ClientMerge::SetNames(const StrPtr* base, const StrPtr* their, const StrPtr* your) {
  baseName_.Set(base ? *base : StrPtr());
  theirName_.Set(their ? *their : StrPtr());
  yourName_.Set(your ? *your : StrPtr());
}
void ClientMerge::SetExpectedDigest(const StrPtr*, Error*) {}
void ClientMerge::SetShowAll() {}
void ClientMerge::SetDiffFlags(const StrPtr*) {}

int ClientMerge::ChmodResultStatus(const char* perms, Error* e) {
  // A failure is reported through e alone; the 0 returned does not show it.
  ChmodResult(perms, e);
  return 0;
}
