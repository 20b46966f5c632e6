/*
 * Exercises the error values by both routes: the accessor functions with their shared table, and
 * base::Error chains built with makeAgentError and base::Error::wrap. A fixed value is matched by
 * object identity, so a built value with the same code must be found by findAgentError and still
 * be refused by isAgentError.
 */
#include "agent/internal/provider/common/agent_error.h"

#include <gtest/gtest.h>

namespace tovrel::provider {
namespace {

// The literals pin both the spelling and the position of the codes, so renaming one or inserting a
// value in the middle fails here.
TEST(AgentErrorTest, FixedTableHasFifteenDistinctCodesInOrder) {
  const std::vector<std::string> codes = {
      "not_paired",
      "model_not_selected",
      "model_not_found",
      "provider_running",
      "revision_conflict",
      "model_download_unavailable",
      "connector_model_required",
      "engine_runtime_missing",
      "private_sharing_unsupported",
      "node_unauthorized",
      "network_requires_listed_model",
      "listed_model_changed",
      "model_download_no_space",
      "model_download_corrupt",
      "model_download_failed",
  };
  const auto& all = fixedAgentErrors();
  // Ends the test on a size mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(all.size(), codes.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(all[i]->Code(), codes[i]);
    EXPECT_FALSE(all[i]->Message().empty());
    // Only the two download failures are worth starting again unchanged.
    EXPECT_EQ(all[i]->Retryable(),
              codes[i] == "model_download_corrupt" || codes[i] == "model_download_failed");
  }
  EXPECT_EQ(ErrNetworkRequiresListedModel()->Message(),
            "Only a model from Tovrel's list can be shared with everyone.");
  EXPECT_EQ(
      ErrModelDownloadCorrupt()->Message(),
      "the downloaded model file is not the listed one; it was removed, start again to download it anew");
}

TEST(AgentErrorTest, FixedValueIsOneSharedObject) {
  EXPECT_EQ(ErrListedModelChanged().get(), ErrListedModelChanged().get());
  // Index 11 counts from zero, so this is the twelfth row. The table has to hold the accessor's
  // own object, not an equal copy.
  EXPECT_EQ(fixedAgentErrors()[11].get(), ErrListedModelChanged().get());
}

TEST(AgentErrorTest, WrappedFixedValueIsFoundByIdentityAndKind) {
  base::Error err = makeAgentError(ErrListedModelChanged());
  EXPECT_EQ(err.text(), ErrListedModelChanged()->Message());

  // Each wrap puts its context in front of the text, so the outermost comes first, while the
  // carried value stays reachable through both layers.
  base::Error wrapped = base::Error::wrap("start managed runtime", base::Error::wrap("verify model", err));
  EXPECT_EQ(wrapped.text(), "start managed runtime: verify model: " + ErrListedModelChanged()->Message());
  EXPECT_TRUE(isAgentError(wrapped, ErrListedModelChanged()));
  EXPECT_FALSE(isAgentError(wrapped, ErrModelNotFound()));
  const AgentError* found = findAgentError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code(), "listed_model_changed");
  EXPECT_EQ(found->Message(), ErrListedModelChanged()->Message());
}

TEST(AgentErrorTest, BuiltValueHasTheCodeButIsNotTheFixedValue) {
  // The code equals that of a fixed value but the message is its own, which makes it a separate
  // object.
  base::Error err = base::Error::wrap(
      "download model",
      makeAgentError("model_download_unavailable", "this model cannot be downloaded by Tovrel", false));
  EXPECT_EQ(err.text(), "download model: this model cannot be downloaded by Tovrel");
  EXPECT_FALSE(isAgentError(err, ErrModelDownloadUnavailable()));
  const AgentError* found = findAgentError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code(), "model_download_unavailable");
  EXPECT_EQ(found->Message(), "this model cannot be downloaded by Tovrel");
  EXPECT_FALSE(found->Retryable());
}

TEST(AgentErrorTest, PlainFailureHoldsNoAgentError) {
  base::Error err = base::Error::wrap("load node config", base::Error("unexpected end of JSON input"));
  EXPECT_EQ(findAgentError(err), nullptr);
  EXPECT_FALSE(isAgentError(err, ErrNotPaired()));
  // A null value matches nothing, even in a chain that carries no AgentError.
  EXPECT_FALSE(isAgentError(err, nullptr));
}

}  // namespace
}  // namespace tovrel::provider
