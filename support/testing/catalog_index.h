// Every record of the message catalog, for tests that check the catalog as a whole. The list is
// generated at build time from the group headers (scripts/gen-catalog-index.py) and linked into
// support_test only.
#pragma once

#include <cstddef>

#include "support/errorid.h"

struct CatalogRecord {
  const char* name;  // "MsgGroup::Member"
  const ErrorId* id;
};

extern const CatalogRecord kCatalogRecords[];
extern const size_t kCatalogRecordCount;
