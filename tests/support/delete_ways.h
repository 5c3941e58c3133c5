#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/user_tasks.h"
#include "tests/support/http_test_client.h"

namespace testing_support {

// The three ways the pages delete tasks of either kind, each with the status
// a task needs for that way to take it.
struct DeleteWay {
  std::string how;
  std::string status;
};

inline std::vector<DeleteWay> DeleteWays() {
  return {{"single", models::kStatusSuccess},
          {"batch", models::kStatusSuccess},
          {"clear-failed", models::kStatusFailed}};
}

// Deletes the tasks `ids` under `api` ("/api/image" or "/api/video") that
// way; "clear-failed" takes every failed task of the user, which must be
// exactly these.
inline void DeleteTasks(const HttpTestClient& client, const std::string& api, const DeleteWay& way,
                        const std::vector<int64_t>& ids) {
  if (way.how == "single") {
    for (int64_t id : ids) {
      ASSERT_EQ(client.Delete(api + "/tasks/" + std::to_string(id)).status, 200)
          << api << " " << id;
    }
    return;
  }
  auto reply = way.how == "batch"
                   ? client.PostJSON(api + "/batch-delete", nlohmann::json{{"ids", ids}}.dump())
                   : client.PostJSON(api + "/clear-failed", "");
  ASSERT_EQ(reply.status, 200) << api << " " << way.how << " " << reply.body;
  ASSERT_EQ(reply.Json()["deleted"], ids.size()) << api << " " << way.how << " " << reply.body;
}

}  // namespace testing_support
