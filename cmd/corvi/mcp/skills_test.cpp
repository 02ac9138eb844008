// The skills table and its runbook texts: order, ids and titles, the shared
// text form, what each runbook must name, and that every `corvi` command a
// runbook shows exists in today's command tree.
#include "cmd/corvi/mcp/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cmd/corvi/commands/tree.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/mcp/skillscommand.h"
#include "cmd/corvi/mcp/skilltexts.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

struct indexRow {
  std::string id;
  std::string title;
};

// skills/index.txt as a reader apart from the build sees it.
std::vector<indexRow> readSkillIndex() {
  // Binary mode hands over the bytes untranslated, so the platform cannot hide a difference in
  // line endings.
  std::ifstream file(std::string(CORVI_SKILL_TEXTS_DIR) + "/index.txt", std::ios::binary);
  // The function returns a value, so ASSERT cannot be used; a missing file is recorded here and
  // yields no rows.
  EXPECT_TRUE(file) << "no index.txt";
  std::vector<indexRow> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.front() == '#') continue;
    auto tab = line.find('\t');
    // The first tab splits the row, and later ones stay in the title. Without a tab, find gives
    // npos, so the whole line becomes the id and the title stays empty, which
    // EveryRunbookIsListedOnce refuses.
    rows.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  return rows;
}

TEST(SkillsTable, HoldsTheIndexIdsAndTitlesInOrder) {
  std::vector<indexRow> index = readSkillIndex();
  std::vector<skillDoc> skills = builtinSkills();
  // Has to stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(skills.size(), index.size());
  for (size_t i = 0; i < skills.size(); ++i) {
    EXPECT_EQ(skills[i].ID, index[i].id) << "row " << i;
    EXPECT_EQ(skills[i].Title, index[i].title) << "row " << i;
  }
}

// A runbook cannot be added without its row, nor a row given twice.
TEST(SkillsTable, EveryRunbookIsListedOnce) {
  std::set<std::string> listed;
  for (const indexRow& row : readSkillIndex()) {
    // insert reports false in second when the id is already in the set, which is how a repeated
    // row is noticed.
    EXPECT_TRUE(listed.insert(row.id).second) << "listed twice: " << row.id;
    EXPECT_FALSE(row.title.empty()) << row.id;
  }
  std::set<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(CORVI_SKILL_TEXTS_DIR)) {
    // The stem turns "sites.md" into "sites"; index.txt has another extension and drops out.
    if (entry.path().extension() == ".md") texts.insert(entry.path().stem().string());
  }
  // Equality works both ways: a file without a row fails, and so does a row without a file. Sets
  // ignore order, which HoldsTheIndexIdsAndTitlesInOrder checks.
  EXPECT_EQ(listed, texts);
}

// Each row's text is the file named by its id, embedded byte for byte.
TEST(SkillsTable, ContentIsTheEmbeddedFileOfTheId) {
  for (const skillDoc& skill : builtinSkills()) {
    SCOPED_TRACE(skill.ID);
    std::ifstream file(std::string(CORVI_SKILL_TEXTS_DIR) + "/" + skill.ID + ".md", std::ios::binary);
    ASSERT_TRUE(file) << "no text file";
    std::stringstream bytes;
    bytes << file.rdbuf();
    EXPECT_EQ(skill.Content, bytes.str());
  }
  // The loop only visits rows that are embedded, so a row present in the index alone would go
  // unnoticed without this count.
  EXPECT_EQ(embeddedSkillTexts().size(), readSkillIndex().size());
}

TEST(SkillsTable, EveryCallReturnsAFreshCopy) {
  std::vector<skillDoc> first = builtinSkills();
  // Copied before the edits below, so it keeps the original strings to compare with.
  std::vector<skillDoc> pristine = first;
  first[0].ID = "changed";
  first[0].Content.clear();
  // The three edits cover a changed string, an emptied one and a shorter list; none may show in
  // the next call's result.
  first.pop_back();
  std::vector<skillDoc> second = builtinSkills();
  ASSERT_EQ(second.size(), pristine.size());
  EXPECT_EQ(second[0].ID, pristine[0].ID);
  EXPECT_EQ(second[0].Content, pristine[0].Content);
  // Names the last row outright, so a row added at the end of the index needs a change here too.
  EXPECT_EQ(second.back().ID, "warehouse-management");
}

// Fails each write with the same error, so the test can tell whether a command passes the writer's
// error on.
struct refusingWriter final : base::Writer {
  base::Error write(std::string_view) override { return base::newError("write /dev/stdout: no space left on device"); }
};

// Only the JSON form reports a failed write; the Markdown text and the list do not.
TEST(SkillsCommand, OnlyTheJSONFormReportsAFailedWrite) {
  testsupport::testApp t;
  refusingWriter full;
  // Only a pointer is stored, so the writer has to stay alive during the runs below.
  t.a->out = &full;
  skillsShowOptions o;
  // The options extend commandEnv. Assigning through the base reference fills that part alone and
  // leaves skillID and format to be set next.
  static_cast<core::commandEnv&>(o) = t.commandEnv("show");
  o.skillID = "sites";
  o.format = "markdown";
  // An Error counts as true when it holds a failure, so EXPECT_FALSE means the failed write was
  // not reported.
  EXPECT_FALSE(runSkillsShow(o));
  EXPECT_FALSE(runSkillsList(t.commandEnv("list")));
  // Everything else in the options stays as it was, so the different outcome comes from the format
  // alone.
  o.format = "json";
  base::Error err = runSkillsShow(o);
  // The message is read only once an error is known to be there.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write /dev/stdout: no space left on device");
}

// Heading (the title, except the one row whose text keeps its own heading),
// blank line, the contract line of two skills, the opening sentence, and
// exactly one final newline.
TEST(SkillsTable, EveryTextHasTheSharedForm) {
  // These two ids must carry a line such as "Contract: tenant-administration/v1" between heading
  // and opening sentence. A skill outside the set that has one fails at the opening check.
  const std::set<std::string> withContract{"oidc-login-federation", "tenant-administration"};
  for (const skillDoc& skill : builtinSkills()) {
    SCOPED_TRACE(skill.ID);
    std::string heading = skill.ID == "deployment" ? "# Corvane Installation and Release Change Workflow"
                                                   : "# " + skill.Title;
    EXPECT_TRUE(base::hasPrefix(skill.Content, heading + "\n\n")) << skill.Content.substr(0, 120);
    EXPECT_TRUE(base::hasSuffix(skill.Content, "\n"));
    // Together with the check before it, this allows exactly one newline at the end.
    EXPECT_FALSE(base::hasSuffix(skill.Content, "\n\n"));
    EXPECT_EQ(skill.Content.find('\r'), std::string::npos);
    EXPECT_EQ(skill.Content.find('\t'), std::string::npos);

    // Skips the heading and the two newlines after it: a heading of 20 characters makes rest start
    // at index 22.
    std::string rest = skill.Content.substr(heading.size() + 2);
    if (withContract.contains(skill.ID)) {
      std::string contract = "Contract: " + skill.ID + "/v1\n\n";
      EXPECT_TRUE(base::hasPrefix(rest, contract));
      // Cut only when it is there, so a missing contract line does not also chop off the start of
      // the opening sentence and cause a misleading second failure.
      if (base::hasPrefix(rest, contract)) rest = rest.substr(contract.size());
    }
    EXPECT_TRUE(base::hasPrefix(rest, "Use this workflow when") || base::hasPrefix(rest, "Use this workflow to"))
        << rest.substr(0, 80);
  }
  // Looks at the second row by position, so reordering the index changes which title is tested.
  EXPECT_NE(builtinSkills()[1].Title, "Corvane Installation and Release Change Workflow");
}

// Runbooks are shown to agents and pasted into tickets: no mail address, no
// concrete host and nothing that looks like a credential.
TEST(SkillsTable, NoTextHoldsASecretHostOrMailAddress) {
  struct pattern {
    const char* what;
    std::regex re;
  };
  const std::vector<pattern> patterns{
      {"mail address", std::regex(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})")},
      {"URL with a host", std::regex(R"(\b[a-z][a-z0-9+.-]*://[A-Za-z0-9])")},
      {"host name", std::regex(R"(\b[a-z0-9-]+(\.[a-z0-9-]+)*\.(com|net|org|io|de|eu|dev|app|cloud|example|test|local|internal|invalid)\b)",
                               std::regex::icase)},
      {"localhost or IP address", std::regex(R"(\blocalhost\b|\b\d{1,3}(\.\d{1,3}){3}\b)")},
      {"private key", std::regex(R"(-----BEGIN)")},
      {"bearer token", std::regex(R"(Bearer [A-Za-z0-9])")},
      {"credential assignment", std::regex(R"((password|passwd|secret|token|api[_-]?key)["']?\s*[:=]\s*["']?[A-Za-z0-9+/_-]{8,})",
                                           std::regex::icase)},
      {"key-like string", std::regex(R"(\b(?=[A-Za-z0-9]*[0-9])(?=[A-Za-z0-9]*[A-Za-z])[A-Za-z0-9]{32,}\b)")},
  };
  for (const skillDoc& skill : builtinSkills()) {
    for (const pattern& p : patterns) {
      std::smatch m;
      // m holds the first hit, so the failure shows the offending text beside the skill id.
      EXPECT_FALSE(std::regex_search(skill.Content, m, p.re)) << skill.ID << ": " << p.what << ": " << m.str();
    }
  }
  // The checks themselves catch what they are for.
  EXPECT_TRUE(std::regex_search("write to ops@corvane.example", patterns[0].re));
  // The host's first letter right after "://" is what makes this a hit.
  EXPECT_TRUE(std::regex_search("corvi --host https://shop.test", patterns[1].re));
  // A keyword, a colon and a 16-character value, above the minimum of 8.
  EXPECT_TRUE(std::regex_search("token: 9f8e7d6c5b4a3f2e", patterns[6].re));
  // No colon or equals sign follows either "token", so a flag name and a placeholder may stand in
  // a runbook.
  EXPECT_FALSE(std::regex_search("--token-stdin <token>", patterns[6].re));
}

// Where a runbook's sections start, in order, and what it must name.
struct runbookContract {
  // Must equal the ID of a built-in skill; the test stops at a contract whose skill it cannot
  // find.
  std::string_view id;
  std::vector<std::string> sections;  // whole lines, in this order
  std::vector<std::string> names;     // each must occur somewhere
};

const std::vector<runbookContract>& runbookContracts() {
  // Names are compared as plain substrings, so backticks and quotation marks inside a literal are
  // part of what the runbook must contain. Two adjacent literals without a comma form one long
  // string: this is used on purpose for long command lines, but a forgotten comma would merge two
  // names into one that is not found.
  static const std::vector<runbookContract> contracts{
      {"sites",
       {"Rules:", "MCP mutation approval:", "Required preflight:", "Site Insight review:", "Editing loop:",
        "Publisher handoff:", "External Publisher workflow without Tessary, Git, or CI:",
        "Manual local filesystem workflow:", "Backup and restore:", "ESM dependency loop:", "Website/domain setup:",
        "Launch diagnostics:", "Preview handoff:", "Site structure is server-owned:", "Page access redirects:",
        "Language version workflow:", "Dynamic product detail pages:", "Patchset format:", "Publish is separate:"},
       {"`corvadm site upgrade-contract`", "`corvane_site_publish`", "`attemptId`", "`failure.retryable = true`",
        "\"ERR_SITE_RELEASE_RUNTIME_UNAVAILABLE\"", "`corvane_site_files_apply`", "`corvane_site_backup_save`",
        "`corvane_site_restore_apply`", "`corvane_site_dev_start`", "`corvane_site_preview_link_request`",
        "`corvane_site_dependencies_add`", "`corvane_site_dependencies_sync`", "`corvane_site_build`",
        "`corvane_tenant_domain_create`", "`corvane_tenant_domain_start_verification`",
        "`corvane_tenant_domain_verify_dns`", "`corvane_site_domain_bind`", "`corvane_site_validate`",
        "`corvane_site_restore_preview`", "`corvane_site_insight`", "`disclosureFloor`", "`decisionFloor`",
        "corvi --tenant <tenant> sites dev start <site-id> --review-window 7d",
        "sites package export <site-id> --publisher <publisher> --site <site> --version <semver> --license <spdx> "
        "--output <site-package.zip>",
        "web wait <site-id> --timeout 5m", "`site:packages:export`", "runtime-manifest.json",
        "--site-id <store-site-id> --token-stdin", "sites dev mount <site-id> --dry-run", "`--no-start`",
        "sites restore <site-id> --input site-backup.zip --apply", "sites deps sync <site-id> --wait --json",
        "`/importmap.json`", "`/esm/*`", ".data.token", ".data.verificationName", ".data.verificationValue",
        "The verification data could not be read safely. Check jq and the corvi command.", "DNS name: ",
        "DNS value: ", "web domains verify-dns <tenant-domain-id> --token-stdin",
        "web bind-domain <site-id> <tenant-domain-id>", "./storefront-demo/start.sh",
        "sites inspect <site-id> --strict", "\"site_release_unpublished\"", "\"site_release_runtime_unavailable\"",
        "\"tenant_domain_https_reachable\"", "\"release_runtime_ready\"", "`site:publish`",
        "`previewHandoff.publicTargets`", "`site:view-dev`", "`corvane_site_structure_guide`",
        "`defaultPage.Page`", "`CanonicalPath.mode`", "`redirectOnStatus`", "`features.redirectOnStatus: true`",
        "`RedirectOnStatus`", "`NavigationNode.Children`", "`{{ .Containers.mainNav }}`", "`{{ .CanonicalURL }}`",
        "`{{ .AlternateLinks }}`", "`ErrorPages.LocaleResolution`", "`dynamicRoute.kind: productDetail`",
        "\"ERR_PRODUCT_DETAIL_NOT_READY\"", "__CORVANE_PRODUCT_TITLE__", "product-detail-hero", "main-menu",
        "\"changes\"", "\"ifMatch\"", "sha256:",
        "corvi --tenant <tenant> sites publish <site-id> --release <version>"}},
      {"template-authoring",
       {"Rules:", "Required preflight:", "Authoring surfaces:", "Commerce delivery-promise placeholders:",
        "Branding placeholders:", "Logo guidance:", "Document layout guidance:", "Mail guidance:",
        "Operational documentation:"},
       {"corvi --tenant <tenant> skills show template-authoring",
        "`GET /api/v1/notifications/template-overrides/{id}/schema`", "`content.<purposeKey>.fields.<fieldKey>`",
        "`product_detail`", "`corvi skills show pim-variant-snippets`", "`.DeliveryPromise.Window`",
        "{{ .branding.Brand.FaviconAssetURL }}", "{{ .Branding.Layout.DocumentFontAssetURL }}",
        "`paginate .Items`", "`$.LayoutMeasurement`", "`data-layout-measure*`"}},
      {"public-storefront",
       {"Scope:", "Required preflight:", "Production-like synthetic checks:", "Storefront context:",
        "Catalog and product tiles:", "Product detail routing and variants:", "Variant selector diagnostics:",
        "Product publication go-live owner workflow:", "Pricing and availability:", "Product snippets:",
        "Cart lifecycle:", "Checkout handoff:", "Quote-from-cart:", "Account and company context:",
        "Account orders and product lists:", "Contact forms:", "Example payload:", "Contact form setup handoff:",
        "Website chat:", "Widget theming:", "Optional icon slots:", "Public widget flow:", "Chat setup handoff:",
        "Recommended agent handoff:"},
       {"X-Corvane-Execution-Context: e2e_test", "X-Corvane-Synthetic-Token", "\"SYNTHETIC_EXECUTION_UNAUTHORIZED\"",
        "commerce checkout smoke --dry-run", "/api/v1/public/v1/catalog/search?q=<query>&limit=24&offset=0",
        "/api/v1/public/v1/catalog/products/by-route?path=%2Fproducts%2Fexample", "\"PRODUCT_NOT_FOUND\"",
        "`data-corvane-product-link=\"v1:self\"`", "`corvane:product-variant-change`",
        "\"variant_selection_active_variant_incomplete\"", "`routeLessCount`",
        "guides run commerce.demo-shop.publication --dry-run --input guide-context.json", "\"route_missing\"",
        "/api/v1/public/v1/pricing/resolve", "`/generated/snippets/...`", "\"JURISDICTION_REVIEW_REQUIRED\"",
        "mollie_card", "\"PRICE_REVIEW_REQUIRED\"", "`X-Corvane-Company-ID`", "\"Please call me back.\"",
        "\"filledSeconds\": 8", "corvane-chat-widget", "PUBLIC_WIDGET_KEY", "--corvane-chat-widget-launcher-radius",
        "launcher-icon", "/api/v1/public/v1/conversations/{token}/leave"}},
      {"commerce-shipping",
       {"Rules:", "Required preflight:", "Configuration review:", "Delivery-promise and notice review:",
        "Document and template review:", "Validation loop:", "Expected handoff:", "Recommended agent behavior:",
        "Operational documentation:"},
       {"resources meta commerce.config.delivery-promise-profiles --summary", "`corvi resources get`",
        "/api/v1/commerce/shipping-condition-rates?conditionSetId=<condition-set-id>",
        "/api/v1/shipments/<shipment-id>/shipment-notices", "seller_commitment",
        "corvi --tenant <tenant> skills show template-authoring",
        "/api/v1/commerce/carts/<cart-id>/shipping/recalculate", "shippingPlanSnapshot", "Carrier.code", "0320",
        "0414", "0455"}},
      {"individual-unit-offers",
       {"Scope and model:", "Safety rules:", "Required preflight:",
        "Record and acquire the unit only after separate approval for every mutation:",
        "To abandon an unchanged draft, read it again and obtain approval for the dedicated command:",
        "Reverse an acquired unit only as an alternative to preparing its sale, after a fresh read and separate "
        "approval for the exact reason:",
        "Create the offer shell only after approval:", "Record and finalize the condition:",
        "Upload and release the exact unit photographs:", "Create the revision-bound commercial draft:",
        "Check readiness and activate only the unchanged draft:",
        "Replace an active revision only through a reviewed compare-and-swap:",
        "Published listing and customer flow:",
        "Withdraw a draft or active offer only after a fresh read and separate approval:", "Verification:"},
       {"margin_second_hand_item", "--save individual-unit-storage-scan-config.json",
        "`individual_unit_acquisition_tax_evidence.v1`", "contextType=individual_unit_acquisition_evidence",
        "contextType=individual_unit_asset", "\"INDIVIDUAL_UNIT_OFFER_EXISTS\"",
        "\"INDIVIDUAL_UNIT_RELIST_REQUIRED\"", "numeric(19,4)", "expectedActiveRevisionId",
        "/api/v1/commerce/individual-unit-offers/listings/{listingID}/publish",
        "commerce.individual_unit_offer.order_cancelled", "individual_unit_offers:relist", "returned_to_seller"}},
      {"manufacturing-refurbishment",
       {"Scope and model:", "Safety rules:", "Required preflight:",
        "Read the candidate variants before plan approval:",
        "Plan contract for identity-preserving refurbishment:", "Read an existing plan completely:",
        "Create and release a plan only after separate approval of every exact mutation:",
        "Create the order and reach released status for reservation:",
        "Reserve the exact unit only while the order is released:",
        "Start the reserved order through a server-advertised transition before executing operations:",
        "Execute required operations from their current server state:",
        "Reach booking readiness after all required operations are complete:", "Preview and confirm booking:",
        "Complete the workflow only after confirmed booking:", "Verification:"},
       {"skills show individual-unit-offers", "skills show manufacturing-refurbishment",
        "/api/v1/manufacturing/plans/_meta", "/release --summary", "X-Idempotency-Key: <stable-approved-key>",
        "/reserve-serial", "ready_to_book", "/booking-preview", "/confirm-booking", "previewToken",
        "SerialIdentity"}},
      {"warehouse-management",
       {"Start with:", "Distinguish these cases before changing a layout:",
        "Change assessment and completion:", "Business operations:"},
       {"resources meta <discovered-resource-key>", "/operational-readiness", "/layout/view",
        "/layout/change-assessment", "storagebins:update", "warehouses:create", "rootAreaId",
        "/layout/completion/preview", "/layout/completion/apply", "completeClassGeometry: true",
        "X-Idempotency-Key: <stable-operation-id>"}},
  };
  return contracts;
}

// The result points into the given vector and is valid only while that vector lives unchanged. An
// unknown id gives nullptr.
const skillDoc* findSkill(const std::vector<skillDoc>& skills, std::string_view id) {
  for (const skillDoc& skill : skills) {
    if (skill.ID == id) return &skill;
  }
  return nullptr;
}

TEST(SkillRunbooks, HoldTheirSectionsInOrderAndTheirFixedNames) {
  // Kept in a variable for the whole test, since findSkill hands out pointers into it.
  std::vector<skillDoc> skills = builtinSkills();
  for (const runbookContract& contract : runbookContracts()) {
    SCOPED_TRACE(contract.id);
    const skillDoc* skill = findSkill(skills, contract.id);
    ASSERT_NE(skill, nullptr);
    // The added newline lets a section on the very first line match as a whole line too.
    std::string text = "\n" + skill->Content;
    size_t at = 0;
    for (const std::string& section : contract.sections) {
      // Newlines on both sides demand a full line, so a heading mentioned within a sentence does
      // not count.
      size_t found = text.find("\n" + section + "\n", at);
      EXPECT_NE(found, std::string::npos) << "section missing or out of order: " << section;
      // Moves one character on, not past the match, because the newline that ends one heading may
      // begin the next. In "\nA:\nB:\n" the first match is at 0 and the second at 3, on the
      // newline they share. After a miss the position stays, so one missing section does not make
      // the later ones fail as well.
      if (found != std::string::npos) at = found + 1;
    }
    for (const std::string& name : contract.names) {
      // Searches from the start each time; unlike sections, names have no fixed order.
      EXPECT_NE(skill->Content.find(name), std::string::npos) << "not named: " << name;
    }
  }
}

// ---- every `corvi` command line of a runbook exists in the command tree ----

// The `corvi` command lines of a text: in fenced and indented code blocks
// (also after "$(" or "|") and in inline code spans.
std::vector<std::string> corviCommandsIn(const std::string& markdown) {
  std::vector<std::string> commands;
  // Takes one line of code and adds what follows each corvi call on it. The tail runs to the end
  // of the line; shellWords cuts it later.
  auto fromCode = [&commands](const std::string& code) {
    // The word must stand at the start or after a blank, "(", "|", ";" or "&", and be followed by
    // whitespace, so a longer name that merely contains corvi is not taken. The character in front
    // belongs to the match.
    static const std::regex start(R"((^|[\s(|;&])corvi\s)");
    for (std::sregex_iterator it(code.begin(), code.end(), start), end; it != end; ++it) {
      // Index of the character in front of corvi, or of corvi itself at the start of the line.
      size_t at = static_cast<size_t>(it->position(0));
      // Inside a quoted text the word is prose, unless a command substitution starts there.
      char quote = 0;
      // Replays the quotes from the start of the line up to the match. A quote of the other kind
      // inside an open one is plain text, so only the same character closes it.
      for (size_t i = 0; i < at; ++i) {
        if (quote == 0 && (code[i] == '"' || code[i] == '\'')) {
          quote = code[i];
        } else if (code[i] == quote) {
          quote = 0;
        }
      }
      // In v="$(corvi whoami --json)" the match begins at index 4, the parenthesis. The first 5
      // characters end in "$(", so the command counts although the double quote is still open.
      if (quote != 0 && !base::hasSuffix(code.substr(0, at + 1), "$(")) continue;
      // For "printf x | corvi api GET /a" the match covers the blank, the word and the next blank,
      // which leaves "api GET /a".
      commands.push_back(code.substr(at + static_cast<size_t>(it->length(0))));
    }
  };
  std::istringstream lines(markdown);
  std::string line;
  bool fenced = false;
  while (std::getline(lines, line)) {
    // Opening and closing fences look alike here, with or without a language name, so each one
    // flips the state and is not scanned itself.
    if (base::hasPrefix(line, "```")) {
      fenced = !fenced;
      continue;
    }
    // A line indented by four spaces counts as code just like a fenced one.
    if (fenced || base::hasPrefix(line, "    ")) {
      fromCode(line);
      continue;
    }
    static const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it) {
      std::string code = (*it)[1];
      // An inline span counts only when it starts with the command and a blank. A bare `corvi` in
      // running text is a name, not a command line.
      if (base::hasPrefix(code, "corvi ")) fromCode(code);
    }
  }
  return commands;
}

// Shell words up to the end of the command (a pipe, list, redirection or
// closing parenthesis); quotes removed.
std::vector<std::string> shellWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being non-empty, so that a quoted empty string still yields a word.
  bool inWord = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        // Between quotes blanks and operators are ordinary characters, so "X-Key: a b" remains one
        // word.
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // A quote may open in the middle of a word: a"b c"d becomes the single word ab cd.
      inWord = true;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    // ">" and "#" end the command only where a word would begin. That keeps the placeholder
    // <site-id> whole, as its ">" comes inside a word, while a redirection or a trailing comment
    // is cut off.
    if (c == '|' || c == ';' || c == '&' || c == ')' || (c == '>' && !inWord) || (c == '#' && !inWord)) break;
    word += c;
    inWord = true;
  }
  // The last word has no blank behind it, so it is added here, also when a quote was left open.
  if (inWord) words.push_back(word);
  return words;
}

// Finds the flag a word refers to, as seen from the given command, or nullptr. The pointer belongs
// to the command tree and must not outlive it.
const base::cli::Flag* flagOf(base::cli::Command& cmd, const std::string& word) {
  // "--format=json" is looked up as "--format"; without an equals sign find gives npos and the
  // whole word is kept.
  std::string name = word.substr(0, word.find('='));
  if (base::hasPrefix(name, "--")) return cmd.lookupFlag(name.substr(2));
  for (base::cli::Command* c = &cmd; c != nullptr; c = c->parent()) {
    for (const auto* set : {&c->flags(), &c->persistentFlags()}) {
      // Of a parent command only the persistent flags carry over, so its own local ones are passed
      // over.
      if (c != &cmd && set == &c->flags()) continue;
      for (const auto& flag : set->all()) {
        // Compares the whole shorthand, so "-H" is found but several short flags written as one
        // word are not. A lone "-" would equal a flag with an empty shorthand; resolveCommand
        // keeps it away.
        if ("-" + flag->shorthand == name) return flag.get();
      }
    }
  }
  return nullptr;
}

// Families listed as not yet available in this build: their command lines
// are checked once they are registered.
bool pendingFamily(const std::vector<std::string>& path) {
  // While this set is empty no family is pending, so each command line must resolve in the tree. A
  // family named here would have its lines skipped instead.
  static const std::set<std::string> groups{};
  if (path.empty()) return false;
  return groups.contains(path[0]);
}

// Has three outcomes: a text in problem means refused, a null cmd with no problem means a pending
// family, and otherwise cmd is the deepest command reached.
struct resolvedCommand {
  base::cli::Command* cmd = nullptr;
  std::vector<std::string> path;  // the command words that led there
  std::string problem;            // empty: resolved
};

// Walks the words from the root down, following subcommand names and checking each flag against
// the command reached so far. It stops at the first unknown flag or command word. How many
// arguments a command takes is left to the real parser.
resolvedCommand resolveCommand(base::cli::Command& root, const std::vector<std::string>& words) {
  resolvedCommand r{&root, {}, ""};
  bool positional = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" goes on as an ordinary word, not a flag.
    if (base::hasPrefix(word, "-") && word != "-") {
      const base::cli::Flag* flag = flagOf(*r.cmd, word);
      if (flag == nullptr) {
        r.problem = "unknown flag " + word + " of " + r.cmd->commandPath();
        return r;
      }
      // A flag with no default for the bare form takes the next word as its value unless an equals
      // sign is there. In "--tenant <tenant> sites" the index moves to <tenant> here and the loop
      // then goes on to sites, so the value is not mistaken for a command.
      if (flag->noOptDefVal.empty() && word.find('=') == std::string::npos) ++i;  // its value
      continue;
    }
    // After the first argument no word can name a subcommand any more. Flags are handled above
    // this line, so those after arguments are still checked.
    if (positional) continue;
    base::cli::Command* next = nullptr;
    for (const auto& sub : r.cmd->commands()) {
      if (sub->name() == word) next = sub.get();
    }
    if (next != nullptr) {
      r.cmd = next;
      r.path.push_back(word);
      continue;
    }
    // Hands over the family, which is the first command word, and the current word when a family
    // is already known.
    if (pendingFamily({r.path.empty() ? word : r.path[0], r.path.empty() ? "" : word})) {
      r.path.push_back(word);
      // Null marks the line as pending, which the caller has to test before using cmd.
      r.cmd = nullptr;
      return r;
    }
    // A group refuses the word; a command with subcommands of its own may take it as an argument.
    if (!r.cmd->commands().empty() && (!r.cmd->args || r.cmd->args(*r.cmd, {word}))) {
      // Reached by "skills shwo": skills has subcommands, none has that name, and it does not
      // accept the word as an argument either.
      r.problem = "\"" + word + "\" is no command of " + r.cmd->commandPath();
      return r;
    }
    // The word is an argument, either of a command without subcommands or of one whose args check
    // accepts it.
    positional = true;
  }
  return r;
}

TEST(SkillRunbooks, EveryCorviCommandLineIsARegisteredCommandWithItsFlags) {
  testsupport::testApp t;
  commands::commandTree tree = commands::newCommandTree(*t.a);
  // Counts the lines that went through the real parser, for the lower bound at the end.
  int checked = 0;
  for (const skillDoc& skill : builtinSkills()) {
    for (const std::string& command : corviCommandsIn(skill.Content)) {
      SCOPED_TRACE(skill.ID + ": corvi " + command);
      std::vector<std::string> words = shellWords(command);
      ASSERT_FALSE(words.empty());
      resolvedCommand r = resolveCommand(*tree.root, words);
      EXPECT_EQ(r.problem, "");
      // The problem is already recorded; running the parser as well would report the same line
      // twice.
      if (!r.problem.empty()) continue;
      if (r.cmd == nullptr) {
        EXPECT_TRUE(pendingFamily(r.path));
        continue;
      }
      // A line with flags alone resolves to the root without any problem, so it has to be refused
      // here.
      EXPECT_FALSE(r.path.empty()) << "no command words";
      // The real parser takes the whole line: flags, their values, argument shapes.
      testsupport::testApp run;
      // The app is new for each line, so neither flag values nor output of an earlier command can
      // carry over.
      run.groups = commands::commandGroups();
      // Makes the run print the usage instead of carrying out the command. Added last, so the
      // runbook's own words come before it.
      words.push_back("--help");
      base::Error err = run.run(words);
      EXPECT_FALSE(err) << err.message();
      // The usage must name the command that resolveCommand found, which shows that the simple
      // walk and the real parser agree on the line.
      EXPECT_NE(run.out.str().find("Usage:\n  " + r.cmd->commandPath()), std::string::npos) << run.out.str();
      ++checked;
    }
  }
  // Guards against an empty pass: if corviCommandsIn stopped finding commands, the loops above
  // would check nothing and still succeed.
  EXPECT_GT(checked, 100);
}

// The checker itself: it refuses what a runbook must not show.
TEST(SkillRunbooks, CommandCheckerRefusesUnknownCommandsAndFlags) {
  testsupport::testApp t;
  commands::commandTree tree = commands::newCommandTree(*t.a);
  struct tc {
    std::string line;
    bool resolves;
  };
  // Each refused line has one defect: filez is a wrong word in the middle, --no-such-flag an
  // unknown flag after a valid command, and shwo a wrong word under a group. The api line shows
  // that a quoted header with a blank counts as the single value of -H.
  const std::vector<tc> cases{
      {"--tenant <tenant> sites files get <site-id> templates/home.html", true},
      {"--tenant <tenant> api GET \"/api/v1/x?q=1\" -H \"X-Idempotency-Key: <k>\" --save a.json", true},
      {"--tenant <tenant> sites filez get <site-id>", false},
      {"--tenant <tenant> sites files get <site-id> --no-such-flag", false},
      {"--tenant <tenant> skills shwo sites", false},
      {"--tenant <tenant> web readiness <site-id>", true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    resolvedCommand r = resolveCommand(*tree.root, shellWords(c.line));
    EXPECT_EQ(r.problem.empty(), c.resolves) << r.problem;
  }
  // Reading stops at the parenthesis, so the stray quote and the pipe after it are dropped. Such
  // tails are what corviCommandsIn leaves behind for a command inside "$(".
  EXPECT_EQ(shellWords("corvi --json)\" | jq"), (std::vector<std::string>{"corvi", "--json"}));
  // Three of the four mentions count: the one after a pipe, the one in a command substitution and
  // the inline span. The echo text is quoted prose and is left out.
  EXPECT_EQ(corviCommandsIn("x\n```bash\nprintf x | corvi api GET /a\necho \"check the corvi command\"\n"
                            "v=\"$(corvi whoami --json)\"\n```\n`corvi whoami --scopes`\n"),
            (std::vector<std::string>{"api GET /a", "whoami --json)\"", "whoami --scopes"}));
}

}  // namespace
}  // namespace corvi::mcp
