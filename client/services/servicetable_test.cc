// The client's service table: its rows follow the documented order of the services, each name
// once, and the workspace inspection services are registered.
#include "client/services/servicetable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Every service of the client, in the order the table keeps them.
const std::vector<std::string> kDocumentedOrder = {
    "client-OpenFile",
    "client-OpenDiff",
    "client-OpenMatch",
    "client-WriteFile",
    "client-ChunkMap",
    "client-WriteFileChunks",
    "client-WriteDiff",
    "client-WriteMatch",
    "client-CloseFile",
    "client-CloseDiff",
    "client-CloseMatch",
    "client-AckMatch",
    "client-DeleteFile",
    "client-ChmodFile",
    "client-CheckFile",
    "client-ConvertFile",
    "client-ReconcileEdit",
    "client-MoveFile",
    "client-ActionResolve",
    "client-OpenMerge2",
    "client-OpenMerge3",
    "client-WriteMerge",
    "client-CloseMerge",
    "client-ReceiveFiles",
    "client-SendFile",
    "client-EditData",
    "client-InputData",
    "client-ReconcileAdd",
    "client-ReconcileFlush",
    "client-ExactMatch",
    "client-Prompt",
    "client-Progress",
    "client-ErrorPause",
    "client-HandleError",
    "client-Message",
    "client-OutputError",
    "client-OutputInfo",
    "client-OutputData",
    "client-OutputText",
    "client-OutputBinary",
    "client-FstatInfo",
    "client-FstatPartial",
    "client-OpenUrl",
    "client-WriteVarPartial",
    "client-AltSync",
    "client-Ack",
    "client-Ping",
    "client-Crypto",
    "client-SetPassword",
    "client-SSO",
    "release",
    "protocol",
    "errorHandler",
};

// Collects the names in table order up to the null row. A null handler is reported with its row's
// name but does not stop the walk, so one run shows every such row.
std::vector<std::string> TableNames() {
  std::vector<std::string> out;
  for (const RpcDispatch* row = ClientServiceTable(); row->name; ++row) {
    EXPECT_NE(row->handler, nullptr) << row->name;
    out.push_back(row->name);
  }
  return out;
}

TEST(ServiceTableTest, RowsAreTheDocumentedOrderExactly) {
  // Pins the length of the expected list itself, so adding or removing a service means changing
  // this number along with the list.
  ASSERT_EQ(kDocumentedOrder.size(), 53u);
  const std::vector<std::string> names = TableNames();
  // Must be fatal: the loop below indexes both lists with one counter and would read past the end
  // of a shorter one.
  ASSERT_EQ(names.size(), kDocumentedOrder.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The trace adds the row's position to a failure; one row inserted early shows up as a
    // mismatch at each position after it where the neighbours differ.
    SCOPED_TRACE(i);
    EXPECT_EQ(names[i], kDocumentedOrder[i]);
  }
}

TEST(ServiceTableTest, SharedHandlers) {
  std::map<std::string, RpcHandler> handler;
  // Indexing by name makes the comparison independent of row order. If a name appeared twice, the
  // later row's handler would be kept.
  for (const RpcDispatch* row = ClientServiceTable(); row->name; ++row)
    handler[row->name] = row->handler;
  for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"client-OpenFile", "client-OpenMatch"},
           {"client-CloseFile", "client-CloseMatch"},
           {"client-OutputInfo", "client-OutputData"}}) {
    SCOPED_TRACE(a);
    // Equal function pointers show that both names reach the same handler. at() throws for a name
    // that is not in the table, which fails the test, where operator[] would insert a null handler
    // and two absent names would compare equal.
    EXPECT_EQ(handler.at(a), handler.at(b));
  }
}

}  // namespace
