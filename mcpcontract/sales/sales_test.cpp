/*
 * Checks the sales tools end to end against an executor that records instead of reading data. A
 * call goes through the registry's schema, the decoding handler and the executor, which notes the
 * input it got and answers with its tag. The recorded text shows what survived decoding, an empty
 * record list shows that a refusal came early, and the tag shows which executor answered. Some
 * tests take the tools directly, to see their fixed order or to get past the schema.
 */
#include "mcpcontract/sales/sales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvi::mcpcontract::sales {
namespace {

using base::json::Value;

// Records each call as "operation input-as-JSON" and answers with its tag.
class recordingExecutor final : public Executor {
 public:
  explicit recordingExecutor(std::string tag) : tag_(std::move(tag)) {}
  // Mutable because the executor's operations are const, yet each one has to append here.
  mutable std::vector<std::string> calls;

  base::Result<toolValue> CheckQuoteReadiness(const base::Context&, const QuoteInput& in) const override {
    return record("readiness", in);
  }
  base::Result<toolValue> ListStaleOpportunities(const base::Context&, const StaleInput& in) const override {
    return record("stale", in);
  }
  base::Result<toolValue> PreviewLeadConversion(const base::Context&, const LeadInput& in) const override {
    return record("lead", in);
  }
  base::Result<toolValue> ReviewPipeline(const base::Context&, const PipelineInput& in) const override {
    return record("pipeline", in);
  }
  base::Result<toolValue> SearchQuotes(const base::Context&, const QuoteSearchInput& in) const override {
    return record("quotes", in);
  }

 private:
  template <class T>
  base::Result<toolValue> record(const char* op, const T& in) const {
    // The encoding lists the fields in record order, with absent numbers as null, so one string
    // comparison covers the whole input.
    calls.push_back(std::string(op) + " " + base::json::marshal(in).value());
    return toolValue::text(tag_);
  }
  std::string tag_;
};

// The executor must be declared before the registry: members are initialised in declaration order,
// and the registry's tools are built from it. Each test gets a fresh fixture, so no calls carry
// over between tests.
struct salesContract : ::testing::Test {
  std::shared_ptr<recordingExecutor> executor = std::make_shared<recordingExecutor>("one");
  Registry registry = NewRegistry(Tools(executor)).value();

  // The tool's text result, or "error: " and the failure text.
  std::string call(const std::string& name, const std::string& args) {
    auto r = registry.Call(base::Context::background(), name, Value::parse(args));
    return r.ok() ? r->data : "error: " + r.err().message();
  }
};

TEST_F(salesContract, CatalogueIsFiveUngatedToolsInOrder) {
  // Taken straight from Tools, because the registry would hand them out sorted by name and hide
  // the order checked here.
  auto tools = Tools(executor);
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool.Name);
    EXPECT_FALSE(tool.Mutating) << tool.Name;
    EXPECT_FALSE(tool.RequiresApproval) << tool.Name;
    EXPECT_FALSE(tool.OutputSchema) << tool.Name;
    EXPECT_EQ(tool.InputSchema["additionalProperties"], false) << tool.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"corvane_sales_pipeline_review", "corvane_opportunities_stale",
                                             "corvane_lead_conversion_preview", "corvane_quotes_search",
                                             "corvane_quote_readiness"}));
  // The indexes follow the order just checked: 1 is the stale list, 2 the lead preview, 3 the
  // quote search and 4 the readiness tool.
  EXPECT_EQ(tools[2].InputSchema["required"], Value::parse(R"(["leadId"])"));
  EXPECT_EQ(tools[3].InputSchema["properties"]["count"],
            Value::parse(R"({"type":"integer","minimum":1,"maximum":100,"description":"Optional page size from 1 to 100."})"));
  // Unlike count above, this integer carries no bounds, so 0 is a legal value and must stay
  // distinct from absent.
  EXPECT_EQ(tools[1].InputSchema["properties"]["inactiveDays"],
            Value::parse(R"({"type":"integer","description":"Optional inactivity threshold in days. Defaults to 10."})"));
  EXPECT_EQ(tools[4].Description, "Return quote create readiness or, when quoteId is set, execution readiness for one quote.");
}

TEST_F(salesContract, ArgumentsReachTheExecutorAsDecoded) {
  struct callCase {
    std::string tool, args, want;
  };
  // The rows separate three outcomes. Only leadId is trimmed: " 42 " becomes "42", while " q1 "
  // and " week " arrive unchanged. An omitted string arrives as "" and an omitted number as null,
  // whereas an inactiveDays of 0 stays 0. For count, 100 passes but 0 and 101 fail in the schema,
  // as do a negative offset, a missing leadId and an undeclared "approved".
  for (const auto& c : std::vector<callCase>{
           {"corvane_lead_conversion_preview", R"({"leadId":" 42 "})", R"(lead {"leadId":"42"})"},
           {"corvane_lead_conversion_preview", R"({"leadId":"   "})", "error: leadId must be a non-empty string"},
           {"corvane_lead_conversion_preview", "{}", "error: arguments do not match inputSchema"},
           {"corvane_quote_readiness", "{}", R"(readiness {"quoteId":""})"},
           {"corvane_quote_readiness", R"({"quoteId":" q1 "})", R"(readiness {"quoteId":" q1 "})"},
           {"corvane_opportunities_stale", R"({"inactiveDays":0})", R"(stale {"inactiveDays":0,"ownerId":"","limit":null})"},
           {"corvane_opportunities_stale", "{}", R"(stale {"inactiveDays":null,"ownerId":"","limit":null})"},
           {"corvane_quotes_search", R"({"count":100})",
            R"(quotes {"q":"","status":"","opportunityId":"","count":100,"offset":null})"},
           {"corvane_quotes_search", R"({"count":0})", "error: arguments do not match inputSchema"},
           {"corvane_quotes_search", R"({"count":101})", "error: arguments do not match inputSchema"},
           {"corvane_quotes_search", R"({"offset":-1})", "error: arguments do not match inputSchema"},
           {"corvane_sales_pipeline_review", R"({"range":" week ","ownerId":"o"})",
            R"(pipeline {"range":" week ","from":"","to":"","ownerId":"o"})"},
           {"corvane_sales_pipeline_review", R"({"approved":true})", "error: arguments do not match inputSchema"},
       }) {
    // One executor serves all rows, so without this an earlier row's call would be compared too.
    executor->calls.clear();
    std::string got = call(c.tool, c.args);
    // Searching back from position 0 can only match at the start, so this is a prefix test. A
    // refusal must leave the executor untouched, and a success must reach it exactly once.
    if (got.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
      EXPECT_TRUE(executor->calls.empty()) << c.tool << " " << c.args;
    } else {
      EXPECT_EQ(got, "one");
      EXPECT_EQ(executor->calls, std::vector<std::string>{c.want}) << c.tool << " " << c.args;
    }
  }
}

TEST_F(salesContract, BindRefusesArgumentsTheRecordCannotHold) {
  // The handler alone, past the schema: a number where the record holds a string.
  auto tools = Tools(executor);
  // The number cannot be decoded into the string LeadID, so bind refuses it before the lead tool's
  // own trimming and blank check run.
  auto r = tools[2].Call(base::Context::background(), Value::parse(R"({"leadId":5})"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::as<ArgumentError>(r.err()), nullptr);
  EXPECT_EQ(r.err().message(), "arguments do not match inputSchema");
  EXPECT_TRUE(executor->calls.empty());
}

TEST_F(salesContract, EachSetCallsOnlyItsOwnExecutor) {
  auto other = std::make_shared<recordingExecutor>("two");
  auto second = NewRegistry(Tools(other)).value();
  // Both registries hold a tool of this name. The differing tags and the single call on each side
  // show that the handlers share no executor.
  EXPECT_EQ(call("corvane_quote_readiness", "{}"), "one");
  auto r = second.Call(base::Context::background(), "corvane_quote_readiness", Value::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, "two");
  EXPECT_EQ(executor->calls.size(), 1u);
  EXPECT_EQ(other->calls.size(), 1u);
}

}  // namespace
}  // namespace corvi::mcpcontract::sales
