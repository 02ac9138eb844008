/*
 * Implements the printing command group: a readiness status, lists of the print configuration,
 * agent registration and token rotation, and station assignment. Each command binds its flags to
 * an options struct built on commandEnv, and a run function checks the input, calls the print
 * endpoints and writes text or JSON. Status folds six lists into one verdict. List --json rewrites
 * the server's own answer with agent secrets taken out. The token commands create their private
 * output file before the request, and that file is removed again unless its commit succeeds.
 */
#include "cmd/corvi/backoffice/printing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/gotime.h"
#include "base/jsontime.h"
#include "base/path.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/runcommands.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::backoffice {

// ---- print records ----

struct printingFormatView {
  std::string Key;
  // Status collects the keys of renderable formats; with none of them, printing is not ready.
  bool Renderable = false;
};
CORVI_JSON_RECORD(printingFormatView, CORVI_JSON_FIELD(Key, "key"), CORVI_JSON_FIELD(Renderable, "renderable"))

struct printingTemplateView {
  std::string ID;
  std::string Key;
  bool IsActive = false;
};
CORVI_JSON_RECORD(printingTemplateView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Key, "key"),
                  CORVI_JSON_FIELD(IsActive, "isActive"))

struct printingPolicyView {
  std::string ID;
  std::string Key;
  std::string SourceType;
  std::string TargetKey;
  bool IsActive = false;
};
CORVI_JSON_RECORD(printingPolicyView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Key, "key"),
                  CORVI_JSON_FIELD(SourceType, "sourceType"), CORVI_JSON_FIELD(TargetKey, "targetKey"),
                  CORVI_JSON_FIELD(IsActive, "isActive"))

struct printingAgentView {
  std::string ID;
  std::string Name;
  std::string Status;
  std::optional<base::OffsetTime> LastSeenAt;
  std::optional<base::OffsetTime> ExpiresAt;
  // Filled from the answer to a registration or rotation. runPrintingAgentTokenMutation writes it
  // to the token file and leaves it out of the view it prints.
  std::string Token;
};
CORVI_JSON_RECORD(printingAgentView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_OMITEMPTY(LastSeenAt, "lastSeenAt"),
                  CORVI_JSON_OMITEMPTY(ExpiresAt, "expiresAt"), CORVI_JSON_OMITEMPTY(Token, "token"))

struct printingCapabilityView {
  std::string TargetKey;
  std::string OutputFormat;
  int DPI = 0;
  // Counts towards the status only while the station that reports it is online too.
  bool Online = false;
};
CORVI_JSON_RECORD(printingCapabilityView, CORVI_JSON_FIELD(TargetKey, "targetKey"),
                  CORVI_JSON_FIELD(OutputFormat, "outputFormat"), CORVI_JSON_FIELD(DPI, "dpi"),
                  CORVI_JSON_FIELD(Online, "online"))

struct printingStationView {
  std::string ID;
  std::string AgentID;
  std::string StationKey;
  std::string Label;
  std::optional<std::string> WarehouseID;
  std::string Status;
  std::optional<base::OffsetTime> LastSeenAt;
  std::vector<printingCapabilityView> Capabilities;
};
CORVI_JSON_RECORD(printingStationView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(AgentID, "agentId"),
                  CORVI_JSON_FIELD(StationKey, "stationKey"), CORVI_JSON_FIELD(Label, "label"),
                  CORVI_JSON_OMITEMPTY(WarehouseID, "warehouseId"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(LastSeenAt, "lastSeenAt"), CORVI_JSON_FIELD(Capabilities, "capabilities"))

struct printingJobView {
  std::string ID;
  std::string PolicyKey;
  std::string StationKey;
  std::string TargetKey;
  std::string Status;
};
CORVI_JSON_RECORD(printingJobView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(PolicyKey, "policyKey"),
                  CORVI_JSON_FIELD(StationKey, "stationKey"), CORVI_JSON_FIELD(TargetKey, "targetKey"),
                  CORVI_JSON_FIELD(Status, "status"))

struct printingStatusView {
  // True exactly when NextSteps is empty; the job counts have no influence on it.
  bool Ready = false;
  // Stays nullopt, rather than an empty list, when no format is renderable. fetchPrintingStatus
  // tests for that when it picks the next steps.
  std::optional<std::vector<std::string>> RenderableFormats;
  int Templates = 0;
  int ActiveTemplates = 0;
  int Policies = 0;
  int ActivePolicies = 0;
  int Agents = 0;
  int ActiveAgents = 0;
  int Stations = 0;
  int OnlineStations = 0;
  int OnlineCapabilities = 0;
  // Number of jobs by status text. A status that no job has is absent, not zero.
  std::map<std::string, int> Jobs;
  std::vector<std::string> NextSteps;
};
CORVI_JSON_RECORD(printingStatusView, CORVI_JSON_FIELD(Ready, "ready"),
                  CORVI_JSON_FIELD(RenderableFormats, "renderableFormats"), CORVI_JSON_FIELD(Templates, "templates"),
                  CORVI_JSON_FIELD(ActiveTemplates, "activeTemplates"), CORVI_JSON_FIELD(Policies, "policies"),
                  CORVI_JSON_FIELD(ActivePolicies, "activePolicies"), CORVI_JSON_FIELD(Agents, "agents"),
                  CORVI_JSON_FIELD(ActiveAgents, "activeAgents"), CORVI_JSON_FIELD(Stations, "stations"),
                  CORVI_JSON_FIELD(OnlineStations, "onlineStations"),
                  CORVI_JSON_FIELD(OnlineCapabilities, "onlineCapabilities"), CORVI_JSON_FIELD(Jobs, "jobs"),
                  CORVI_JSON_FIELD(NextSteps, "nextSteps"))

// Sent and written by us.
struct printingAgentRegistrationRequest {
  // Empty when no expiry was asked for; the member is then left out of the request body.
  std::string ExpiresAt;
  std::string Name;
};
CORVI_JSON_RECORD(printingAgentRegistrationRequest, CORVI_JSON_OMITEMPTY(ExpiresAt, "expiresAt"),
                  CORVI_JSON_FIELD(Name, "name"))

struct printingAgentRegistrationView {
  std::string ID;
  std::string Name;
  std::string Status;
  // The trimmed path the user gave, so the result can be printed without showing the token.
  std::string TokenFile;
};
CORVI_JSON_RECORD(printingAgentRegistrationView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(TokenFile, "tokenFile"))

struct printingStationAssignRequest {
  // nullopt is how --clear asks for no warehouse. The record does not mark the member as
  // omit-empty, so it stays in the body in that case as well.
  std::optional<std::string> WarehouseID;
};
CORVI_JSON_RECORD(printingStationAssignRequest, CORVI_JSON_FIELD(WarehouseID, "warehouseId"))

using printingItem = std::map<std::string, base::json::Value>;

namespace {

// Ends in a slash because the list kind is appended directly: "jobs" gives "/api/v1/print/jobs".
constexpr const char* printingPathPrefix = "/api/v1/print/";
// Both the kinds runPrintingList accepts and the words the list command declares for its argument.
// An accepted kind goes into the request path, so each entry must be an endpoint name, and
// summarizePrintingItem needs a branch for it.
const std::vector<std::string> printingListKinds{"formats", "templates", "policies", "agents", "stations", "jobs"};

// Turns a failed request into a CLI error. The subject names the action in the error, so callers
// pass a phrase that also reads well before "is not allowed", such as "station assignment".
base::Error printingRequestError(const base::Error& err, const std::string& subject) {
  return core::apiStatusCLIErrorFromError(
      err, {subject, "", subject + " is not allowed for the selected tenant session",
            "use a tenant profile with the required printing permissions",
            "verify the print resource ID and use a Tessary version with the Corvane printing platform"});
}

bool printingContainsString(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

base::Error writePrintingText(const core::commandEnv& env, const std::string& text) { return env.a->out->write(text); }

// ---- status ----

template <class T>
base::Error fetchPrintingList(const core::commandEnv& env, const request::resourceSessionContext& s,
                              std::string_view kind, std::vector<T>& items) {
  // Decodes into a local envelope, so items changes only after the request and its decoding have
  // succeeded. All six lists fail under the one subject "printing status", since that is the
  // action the user asked for.
  core::envelope<std::vector<T>> answer;
  if (auto err = request::sitesJSON(env.ctx, *env.a, "GET", printingPathPrefix + std::string(kind), std::nullopt, s,
                                    answer)) {
    return printingRequestError(err, "printing status");
  }
  items = std::move(answer.Data);
  return base::Error();
}

// Reads the six lists one after another and derives the counts and next steps from them. The first
// failure ends the whole status, so a verdict is not drawn from part of the data. The lists come
// from separate requests and can therefore reflect slightly different moments.
base::Result<printingStatusView> fetchPrintingStatus(const core::commandEnv& env,
                                                     const request::resourceSessionContext& s) {
  std::vector<printingFormatView> formats;
  std::vector<printingTemplateView> templates;
  std::vector<printingPolicyView> policies;
  std::vector<printingAgentView> agents;
  std::vector<printingStationView> stations;
  std::vector<printingJobView> jobs;
  if (auto err = fetchPrintingList(env, s, "formats", formats)) return err;
  if (auto err = fetchPrintingList(env, s, "templates", templates)) return err;
  if (auto err = fetchPrintingList(env, s, "policies", policies)) return err;
  if (auto err = fetchPrintingList(env, s, "agents", agents)) return err;
  if (auto err = fetchPrintingList(env, s, "stations", stations)) return err;
  if (auto err = fetchPrintingList(env, s, "jobs", jobs)) return err;

  printingStatusView view;
  for (const auto& f : formats) {
    if (!f.Renderable) continue;
    if (!view.RenderableFormats) view.RenderableFormats.emplace();
    view.RenderableFormats->push_back(f.Key);
  }
  // Sorted so that the output does not depend on the order in which the server lists its formats.
  if (view.RenderableFormats) std::sort(view.RenderableFormats->begin(), view.RenderableFormats->end());
  view.Templates = static_cast<int>(templates.size());
  for (const auto& t : templates) view.ActiveTemplates += t.IsActive ? 1 : 0;
  view.Policies = static_cast<int>(policies.size());
  for (const auto& p : policies) view.ActivePolicies += p.IsActive ? 1 : 0;
  view.Agents = static_cast<int>(agents.size());
  for (const auto& a : agents) view.ActiveAgents += a.Status == "active" ? 1 : 0;
  view.Stations = static_cast<int>(stations.size());
  for (const auto& st : stations) {
    // Capabilities of a station that is not online are skipped even if they are marked online. A
    // station with another status and two online capabilities adds 0 to both online counts.
    if (st.Status != "online") continue;
    ++view.OnlineStations;
    for (const auto& c : st.Capabilities) view.OnlineCapabilities += c.Online ? 1 : 0;
  }
  // A status seen for the first time starts at 0, so three jobs with statuses "a", "a" and "b"
  // give a=2 and b=1.
  for (const auto& j : jobs) ++view.Jobs[j.Status];

  if (!view.RenderableFormats) view.NextSteps.emplace_back("upgrade Tessary to a version with a renderable print format");
  if (view.ActiveTemplates == 0) view.NextSteps.emplace_back("create and activate a print template in Inventory > Printing");
  if (view.ActivePolicies == 0) view.NextSteps.emplace_back("create and activate a print policy in Inventory > Printing");
  if (view.ActiveAgents == 0) {
    view.NextSteps.emplace_back(
        core::forThisRun(*env.a, *env.root, "register a local agent with `corvi printing agent register`"));
  }
  // With no online station the capability count is zero as well, because it is summed over online
  // stations only. The second test catches stations that are online but have no online capability.
  if (view.OnlineStations == 0 || view.OnlineCapabilities == 0) {
    view.NextSteps.emplace_back("start the local agent and verify its station and target configuration");
  }
  // Has to come after the last check that can add a step, or Ready could be true while NextSteps
  // is not empty.
  view.Ready = view.NextSteps.empty();
  return view;
}

// Writes one line for each part of the setup and one "Next:" line for each open step. When no
// format is renderable the formats line is still printed, with an empty list.
std::string printingStatusText(const printingStatusView& v) {
  std::string text = base::format("Printing: %s\n", v.Ready ? "ready" : "not ready");
  text += "Renderable formats: " + base::join(v.RenderableFormats.value_or(std::vector<std::string>{}), ", ") + "\n";
  text += base::format("Templates: %d active / %d total\n", v.ActiveTemplates, v.Templates);
  text += base::format("Policies: %d active / %d total\n", v.ActivePolicies, v.Policies);
  text += base::format("Agents: %d active / %d total\n", v.ActiveAgents, v.Agents);
  text += base::format("Stations: %d online / %d total, %d online capabilities\n", v.OnlineStations, v.Stations,
                       v.OnlineCapabilities);
  for (const auto& step : v.NextSteps) text += "Next: " + step + "\n";
  return text;
}

// Serves the status command, which takes no input besides the shared environment and this flag.
struct printingJSONOptions : core::commandEnv {
  bool json = false;
};

base::Error runPrintingStatus(const printingJSONOptions& o) {
  auto s = request::prepareResourceSession(o);
  if (!s.ok()) return s.err();
  auto view = fetchPrintingStatus(o, *s);
  if (!view.ok()) return view.err();
  return core::writeJSONOr(*o.a->out, o.json, *view, [&] { return writePrintingText(o, printingStatusText(*view)); });
}

// ---- list ----

// A parsed answer whose numbers keep the text the server wrote, so that
// --json shows every digit of a large integer or a decimal as sent.
struct printingJSONNode {
  enum class shape { scalar, object, array };
  // Decides which of the fields below holds the value: text, members or elements. The other two
  // stay empty, which lets code loop over elements or members without asking for the kind first.
  shape kind = shape::scalar;
  std::string text;  // a scalar's encoded JSON text
  // Pairs in the order they were read, repeated keys included. Sorting and the choice between
  // repeated keys are left to writePrintingJSON.
  std::vector<std::pair<std::string, printingJSONNode>> members;
  std::vector<printingJSONNode> elements;
};

// The text must already be valid JSON, such as null or a quoted string, because writePrintingJSON
// copies it to the output unchanged.
printingJSONNode printingScalar(std::string text) {
  printingJSONNode node;
  node.text = std::move(text);
  return node;
}

// Builds the tree by recursion, choosing the shape from the next character. It reports no errors
// of its own: runPrintingList decodes the same body with unmarshal first and stops there if that
// fails.
printingJSONNode readPrintingJSON(base::json::detail::Reader& r) {
  printingJSONNode node;
  switch (r.peek()) {
    case '{': {
      node.kind = printingJSONNode::shape::object;
      r.beginObject();
      std::string key;
      while (r.nextMember(key)) {
        // The member gets its own copy of the name, since key is filled again by the following
        // nextMember call.
        std::string name = key;
        node.members.emplace_back(std::move(name), readPrintingJSON(r));
      }
      break;
    }
    case '[':
      node.kind = printingJSONNode::shape::array;
      r.beginArray();
      while (r.nextElement()) node.elements.push_back(readPrintingJSON(r));
      break;
    case '"': {
      // Strings are decoded and encoded again, so unlike numbers they come out with this encoder's
      // escapes and not necessarily the server's.
      base::json::detail::Encoder e;
      e.string(r.string());
      node.text = std::move(e.out);
      break;
    }
    default:
      // Numbers, true, false and null keep their source text. A price sent as 1.50 stays 1.50,
      // where a trip through a double could print 1.5.
      node.text = std::string(r.skip());
  }
  return node;
}

// Returns s as a complete JSON string with its quotes; writePrintingJSON uses it for member names
// and adds only the colon.
std::string encodedJSONString(std::string_view s) {
  base::json::detail::Encoder e;
  e.string(s);
  return std::move(e.out);
}

// Members sorted by key; of repeated keys the last wins, as a decoded map has it.
void writePrintingJSON(const printingJSONNode& node, std::string& out) {
  if (node.kind == printingJSONNode::shape::scalar) {
    out += node.text;
  } else if (node.kind == printingJSONNode::shape::array) {
    out += '[';
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
      if (i > 0) out += ',';
      writePrintingJSON(node.elements[i], out);
    }
    out += ']';
  } else {
    // The map points into the tree instead of copying it, which holds because nothing changes the
    // tree while it is written. A later duplicate overwrites the pointer of an earlier one:
    // {"b":1,"a":2,"b":3} comes out as {"a":2,"b":3}.
    std::map<std::string, const printingJSONNode*> sorted;
    for (const auto& [key, value] : node.members) sorted[key] = &value;
    out += '{';
    bool first = true;
    for (const auto& [key, value] : sorted) {
      if (!first) out += ',';
      first = false;
      out += encodedJSONString(key) + ':';
      writePrintingJSON(*value, out);
    }
    out += '}';
  }
}

// Removes every member whose name matches one of `names` without regard to
// ASCII case (the decoder would take them for that name); returns the last removed.
std::optional<printingJSONNode> takeMembers(printingJSONNode& object, std::initializer_list<std::string_view> names) {
  // Stays nullopt when no member matches, which lets the caller tell an absent member from one
  // whose value is null.
  std::optional<printingJSONNode> last;
  auto& members = object.members;
  auto matches = [&](const std::string& key) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return base::json::detail::asciiEqualFold(key, n); });
  };
  // Members that do not match are moved over in their old order, and this list then replaces the
  // object's own. With the names "token" and "tokenHash", the keys "Token" and "TOKENHASH" are
  // both taken out.
  std::vector<std::pair<std::string, printingJSONNode>> kept;
  for (auto& member : members) {
    if (matches(member.first)) {
      // Each match replaces the one before, so if an object has both "data" and "Data" the later
      // one is returned and neither stays in the object.
      last = std::move(member.second);
    } else {
      kept.push_back(std::move(member));
    }
  }
  members = std::move(kept);
  return last;
}

// The answer for --json: meta as the envelope decodes it, data with the
// agent secrets removed, every other member and every number as sent.
base::Result<std::string> printingListJSON(std::string_view kind, std::string_view body,
                                           const core::envelope<std::vector<printingItem>>& decoded) {
  std::string trimmed = base::trimSpace(body);
  // For an empty body runPrintingList decodes nothing, so this prints the envelope with its
  // default values.
  if (trimmed.empty()) return base::json::marshalIndent(decoded, "  ");
  base::json::detail::Reader reader(trimmed);
  printingJSONNode root = readPrintingJSON(reader);
  // Only an object has members that could be carried over. For a root of another shape the decoded
  // envelope is the answer.
  if (root.kind != printingJSONNode::shape::object) return base::json::marshalIndent(decoded, "  ");

  (void)takeMembers(root, {"meta"});
  // Taken out of root so that it is not written a second time with the remaining members. An
  // answer without data is printed with "data":null.
  printingJSONNode data = takeMembers(root, {"data"}).value_or(printingScalar("null"));
  if (kind == "agents") {
    // elements is empty unless data is an array, so a null needs no separate check. The removal
    // reaches the members directly on each agent, not objects nested deeper inside it.
    for (auto& item : data.elements) {
      if (item.kind == printingJSONNode::shape::object) (void)takeMembers(item, {"token", "tokenHash"});
    }
  }
  // meta comes from the decoded envelope, not from the tree, so its members are those the envelope
  // type knows.
  auto meta = base::json::marshal(decoded.Meta);
  if (!meta.ok()) return meta.err();
  // The envelope's two members first, as the envelope writes them; the rest sorted.
  std::string compact = "{\"meta\":" + *meta + ",\"data\":";
  writePrintingJSON(data, compact);
  std::string rest;
  writePrintingJSON(root, rest);
  // An object with no members left is written as "{}", which has length 2 and adds nothing.
  // Otherwise the braces are cut off: {"a":1} has 7 characters, and the 5 from index 1 on are
  // "a":1, which go behind a comma.
  if (rest.size() > 2) compact += "," + rest.substr(1, rest.size() - 2);
  compact += "}";
  return base::json::detail::indent(compact, "  ");
}

// A member that is absent, null or not a string reads as empty text, so one odd field does not
// stop the list from being printed.
std::string printingTextMember(const printingItem& item, const std::string& key) {
  auto it = item.find(key);
  return it != item.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

// Anything but a boolean true reads as "false", including an absent member. The results are string
// literals, so the returned pointer stays valid.
const char* printingFlagMember(const printingItem& item, const std::string& key) {
  auto it = item.find(key);
  return it != item.end() && it->second.is_boolean() && it->second.get<bool>() ? "true" : "false";
}

struct printingListOptions : core::commandEnv {
  // The argument as typed; runPrintingList trims it and puts it in lower case, so "Jobs" works
  // like "jobs".
  std::string kind;
  bool json = false;
};

base::Error runPrintingList(const printingListOptions& o) {
  // Normalized once, because the same text is then compared with the known kinds, appended to the
  // request path, used in messages and passed to summarizePrintingItem.
  std::string kind = base::toLower(base::trimSpace(o.kind));
  if (!printingContainsString(printingListKinds, kind)) {
    return core::newCLIError("unknown printing list kind",
                             {"use formats, templates, policies, agents, stations, or jobs"});
  }
  auto s = request::prepareResourceSession(o);
  if (!s.ok()) return s.err();
  const std::string subject = "printing " + kind + " list";
  // The exchange is used here instead of sitesJSON because --json needs the body as the server
  // sent it, besides the decoded form.
  auto answer = request::sitesJSONExchange(o.ctx, *o.a, "GET", printingPathPrefix + kind, std::nullopt, *s);
  if (!answer.ok()) return printingRequestError(answer.err(), subject);
  core::envelope<std::vector<printingItem>> decoded;
  // An empty body counts as an empty list. It is not valid JSON, so decoding it would turn that
  // answer into an error.
  if (!base::trimSpace(answer->body).empty()) {
    if (auto err = base::json::unmarshal(answer->body, decoded)) return err;
  }
  if (o.json) {
    auto text = printingListJSON(kind, answer->body, decoded);
    if (!text.ok()) return text.err();
    return o.a->out->write(*text + "\n");
  }
  // An empty list gets a sentence of its own, so the user can tell it from a command that printed
  // nothing.
  if (decoded.Data.empty()) return o.a->out->write(base::format("No %s found.\n", kind));
  std::string text;
  for (const auto& item : decoded.Data) text += summarizePrintingItem(kind, item) + "\n";
  return writePrintingText(o, text);
}

// ---- agent tokens ----

struct printingAgentTokenOptions : core::commandEnv {
  // Required, though the flag has an empty default: runPrintingAgentTokenMutation refuses a blank
  // value before it creates a file or sends a request.
  std::string tokenOutput;
  bool json = false;
};

// Shares its base with the rotate options, so both commands can pass themselves to
// runPrintingAgentTokenMutation, which needs only the environment, the token path and the JSON
// flag.
struct printingAgentRegisterOptions : printingAgentTokenOptions {
  std::string name;
  std::string expiresAt;
};

struct printingAgentRotateOptions : printingAgentTokenOptions {
  std::string agentID;
};

// The server has issued a token nobody holds: the error says so and names
// the agent to rotate. The cause names the file only, never the token.
base::Error tokenFileError(const base::Error& err, const std::string& agentID, bool rotation) {
  // The operation name chooses the message. exclusivePrivateFile::commit reports "sync" and
  // "close" for its last two steps; its other operations, "write" and "chmod", and an error that
  // is not a PathError get the general text.
  const auto* pathErr = base::as<base::PathError>(err);
  std::string op = pathErr != nullptr ? pathErr->op() : "";
  std::string message = op == "sync"    ? "agent was registered but its token file could not be synchronized"
                        : op == "close" ? "agent was registered but its token file could not be closed"
                                        : "agent was registered but its token could not be written";
  // Only a UUID goes into a command line to copy.
  const std::string id = base::uuid::canonical(agentID).value_or("AGENT_ID");
  // A rotation has also ended the previous token, so its text says that an agent still using that
  // one has stopped working. A registration has no earlier token to mention.
  std::string issued =
      rotation ? base::format("the server already issued a new token for agent %s, which nobody holds now; the "
                              "previous token no longer works",
                              id)
               : base::format("the server already registered agent %s and issued its token, which nobody holds now", id);
  return core::newCLIError(
      std::move(message),
      {"rotate the agent token to a new output file before starting the agent", std::move(issued),
       base::format("for example: corvi printing agent rotate-token %s --token-output NEW_FILE", id), err.message()});
}

// Shared by registration and rotation. The order matters: the output file is created first, then
// the request is sent, then the token is committed to the file. rotatedID is set only for a
// rotation and tells tokenFileError which case it describes.
base::Error runPrintingAgentTokenMutation(const printingAgentTokenOptions& o, std::string_view method,
                                          const std::string& path, core::requestBody body,
                                          std::optional<std::string> rotatedID) {
  std::string tokenOutput = base::trimSpace(o.tokenOutput);
  if (tokenOutput.empty()) {
    return core::newCLIError("--token-output is required",
                             {"the one-time agent token is never printed to the terminal"});
  }
  // Made before any request and removed on every way out but success.
  auto file = createExclusivePrivateFile(tokenOutput);
  // Nothing has been sent at this point, so a path that cannot be used costs no token: no agent is
  // registered and the current token of a rotated agent is still in force.
  if (!file.ok()) {
    return core::newCLIError("could not prepare the token output file",
                             {file.err().message(), "choose a new path; existing files are never overwritten"});
  }
  auto s = request::prepareResourceSession(o);
  // From here to the commit, each early return destroys the uncommitted file, which removes it and
  // the directories made for it.
  if (!s.ok()) return s.err();
  core::envelope<printingAgentView> answer;
  if (auto err = request::sitesJSON(o.ctx, *o.a, method, path, body, *s, answer)) {
    return printingRequestError(err, "print-agent registration");
  }
  const printingAgentView& agent = answer.Data;
  std::string token = base::trimSpace(agent.Token);
  // Checked after trimming, so a token of only white space counts as absent and no file with a
  // blank line is left behind.
  if (token.empty()) {
    return core::newCLIError("server did not return the one-time agent token",
                             {"the agent was not configured locally; inspect the agent list before retrying"});
  }
  // The file holds the trimmed token and one newline. On failure the server has already acted, so
  // the error must explain how to recover rather than suggest the same command again.
  if (auto err = file->commit(token + "\n")) {
    return tokenFileError(err, rotatedID.value_or(agent.ID), rotatedID.has_value());
  }

  // Built field by field without the token, so neither the JSON nor the text form below can show
  // it.
  printingAgentRegistrationView view{agent.ID, agent.Name, agent.Status, tokenOutput};
  return core::writeJSONOr(*o.a->out, o.json, view, [&] {
    return o.a->out->write(base::format("Agent %s registered.\n", core::firstNonEmpty(agent.Name, agent.ID)) +
                           base::format("Agent ID: %s\n", agent.ID) +
                           base::format("Token file: %s (mode 0600)\n", tokenOutput) +
                           "The token is shown only through this file. Move it to the agent host before continuing.\n");
  });
}

// All flags are checked before the shared token step, so a bad name or expiry creates no file and
// sends no request.
base::Error runPrintingAgentRegister(const printingAgentRegisterOptions& o) {
  // The values follow the order of the fields: ExpiresAt starts empty and is set below only if the
  // flag was given.
  printingAgentRegistrationRequest request{"", base::trimSpace(o.name)};
  if (request.Name.empty()) return core::newCLIError("--name is required");
  std::string expiresAt = base::trimSpace(o.expiresAt);
  if (!expiresAt.empty()) {
    auto when = base::parseRFC3339Time(expiresAt);
    if (!when.ok()) return core::newCLIError("--expires-at must use RFC3339", {"example: 2027-08-23T12:00:00Z"});
    // The server gets the parsed time written out again, not the text the user typed.
    request.ExpiresAt = base::formatRFC3339(*when);
  }
  auto body = base::json::marshal(request);
  if (!body.ok()) return body.err();
  return runPrintingAgentTokenMutation(o, "POST", "/api/v1/print/agents", std::move(body.value()), std::nullopt);
}

// The canonical ID holds only lower-case hex digits and hyphens, so the argument cannot add
// segments to the path. It is passed on as rotatedID too, so a failed write names this agent and
// not the ID in the answer.
base::Error runPrintingAgentRotateToken(const printingAgentRotateOptions& o) {
  auto id = parsePrintingUUID("AGENT_ID", o.agentID);
  if (!id.ok()) return id.err();
  return runPrintingAgentTokenMutation(o, "POST", "/api/v1/print/agents/" + *id + "/rotate-token", std::nullopt, *id);
}

// ---- station assignment ----

struct printingStationAssignOptions : core::commandEnv {
  std::string stationID;
  std::string warehouse;
  // Tells a wish to remove the assignment from a forgotten --warehouse, which is refused as an
  // invalid UUID.
  bool clear = false;
  bool json = false;
};

base::Error runPrintingStationAssign(const printingStationAssignOptions& o) {
  auto station = parsePrintingUUID("STATION_ID", o.stationID);
  if (!station.ok()) return station.err();
  // A --warehouse value of only white space counts as not given and may stand beside --clear.
  if (o.clear && !base::trimSpace(o.warehouse).empty()) {
    return core::newCLIError("use either --warehouse or --clear, not both");
  }
  printingStationAssignRequest request;
  // With --clear the request keeps its nullopt warehouse. Without it an empty --warehouse fails in
  // parsePrintingUUID, so leaving out both flags ends in an error and not in a cleared assignment.
  if (!o.clear) {
    auto warehouse = parsePrintingUUID("WAREHOUSE_ID", o.warehouse);
    if (!warehouse.ok()) return warehouse.err();
    request.WarehouseID = *warehouse;
  }
  auto body = base::json::marshal(request);
  if (!body.ok()) return body.err();
  const std::string path = "/api/v1/print/stations/" + *station;
  // With --json the generic API request takes over both sending and printing. The body is moved
  // into it, so this branch has to return before the text branch below uses the body.
  if (o.json) return request::runAPIRequest(o, {.method = "PUT", .path = path, .body = std::move(*body)});

  auto s = request::prepareResourceSession(o);
  if (!s.ok()) return s.err();
  core::envelope<printingStationView> answer;
  if (auto err = request::sitesJSON(o.ctx, *o.a, "PUT", path, std::optional<std::string>(*body), *s, answer)) {
    return printingRequestError(err, "station assignment");
  }
  // The text names the station by the key in the server's answer, not by the UUID the user passed.
  const std::string& key = answer.Data.StationKey;
  if (o.clear) return writePrintingText(o, base::format("Station %s is no longer assigned to a warehouse.\n", key));
  return writePrintingText(o, base::format("Station %s is assigned to warehouse %s.\n", key, o.warehouse));
}

// ---- commands ----

std::unique_ptr<base::cli::Command> newPrintingStatusCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<printingJSONOptions>(
      env, "status", "Check whether templates, routing, agents, and stations are ready");
  cmd->args = base::cli::noArgs;
  cmd->flags().boolVar(&o->json, "json", false, "print the readiness result as JSON");
  core::setRun(*cmd, o, runPrintingStatus);
  // The move has to be written out: cmd is a structured binding, which a return statement does not
  // move by itself, and a unique_ptr cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPrintingListCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<printingListOptions>(env, "list formats|templates|policies|agents|stations|jobs",
                                                             "List one part of the printing configuration");
  cmd->args = base::cli::exactArgs(1);
  // Gives the command the same list that runPrintingList checks against, so the two cannot drift
  // apart.
  cmd->argWords = {printingListKinds};
  cmd->flags().boolVar(&o->json, "json", false, "print the server response as JSON");
  core::setRun(*cmd, o, runPrintingList, core::firstArgInto(&printingListOptions::kind));
  return std::move(cmd);
}

// Shared by register and rotate-token so that both spell the flag alike. target points into the
// options that the run function receives, which is how the parsed path gets there.
void addTokenOutputFlag(base::cli::Command& cmd, std::string* target, std::string usage) {
  cmd.flags().stringVar(target, "token-output", "", std::move(usage));
  (void)cmd.flags().markFilename("token-output");
}

std::unique_ptr<base::cli::Command> newPrintingAgentRegisterCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<printingAgentRegisterOptions>(
      env, "register --name NAME --token-output FILE", "Register an agent and save its one-time token to a private file");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->name, "name", "", "human-readable agent name");
  f.stringVar(&o->expiresAt, "expires-at", "", "optional RFC3339 token expiry");
  addTokenOutputFlag(*cmd, &o->tokenOutput, "new private file for the one-time agent token");
  f.boolVar(&o->json, "json", false, "print the sanitized registration result as JSON");
  core::setRun(*cmd, o, runPrintingAgentRegister);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPrintingAgentRotateTokenCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<printingAgentRotateOptions>(
      env, "rotate-token AGENT_ID --token-output FILE",
      "Invalidate the current token and save a replacement to a private file");
  cmd->args = base::cli::exactArgs(1);
  addTokenOutputFlag(*cmd, &o->tokenOutput, "new private file for the replacement agent token");
  cmd->flags().boolVar(&o->json, "json", false, "print the sanitized rotation result as JSON");
  // Copies the one positional argument into agentID before the run function starts; exactArgs(1)
  // above makes sure that there is one.
  core::setRun(*cmd, o, runPrintingAgentRotateToken, core::firstArgInto(&printingAgentRotateOptions::agentID));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPrintingAgentCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("agent", "Register agents and rotate their tokens");
  group->addCommand(newPrintingAgentRegisterCommand(env));
  group->addCommand(newPrintingAgentRotateTokenCommand(env));
  return group;
}

std::unique_ptr<base::cli::Command> newPrintingStationAssignCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<printingStationAssignOptions>(
      env, "assign STATION_ID --warehouse WAREHOUSE_ID", "Assign a reported station to a warehouse");
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.stringVar(&o->warehouse, "warehouse", "", "warehouse UUID");
  f.boolVar(&o->clear, "clear", false, "remove the warehouse assignment");
  f.boolVar(&o->json, "json", false, "print the server response as JSON");
  core::setRun(*cmd, o, runPrintingStationAssign, core::firstArgInto(&printingStationAssignOptions::stationID));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPrintingStationCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("station", "Assign reported stations to warehouses");
  group->addCommand(newPrintingStationAssignCommand(env));
  return group;
}

}  // namespace

// Makes the one-line text form of a list item. The kind must be in lower case, as runPrintingList
// passes it; an unknown one gives an empty string. Absent members leave their place empty, so an
// agent that was not seen yet ends in "last-seen=".
std::string summarizePrintingItem(std::string_view kind, const printingItem& item) {
  auto t = [&](const char* key) { return printingTextMember(item, key); };
  auto b = [&](const char* key) { return printingFlagMember(item, key); };
  if (kind == "formats") return base::format("%s | %s | renderable=%s", t("key"), t("kind"), b("renderable"));
  if (kind == "templates") return base::format("%s | %s | active=%s", t("id"), t("key"), b("isActive"));
  if (kind == "policies") {
    return base::format("%s | %s | %s -> %s | active=%s", t("id"), t("key"), t("sourceType"), t("targetKey"),
                        b("isActive"));
  }
  if (kind == "agents") return base::format("%s | %s | %s | last-seen=%s", t("id"), t("name"), t("status"), t("lastSeenAt"));
  if (kind == "stations") {
    return base::format("%s | %s | %s | warehouse=%s", t("id"), t("stationKey"), t("status"), t("warehouseId"));
  }
  if (kind == "jobs") return base::format("%s | %s | %s | station=%s", t("id"), t("policyKey"), t("status"), t("stationKey"));
  return "";
}

// Accepts each form canonical accepts, such as braces or 32 bare digits, and returns the
// hyphenated lower-case one. The nil UUID is refused, because allowNil is left at false. The label
// opens the message: "AGENT_ID must be a valid UUID".
base::Result<std::string> parsePrintingUUID(std::string_view label, std::string_view value) {
  auto id = base::uuid::canonical(value);
  if (!id) return core::newCLIError(std::string(label) + " must be a valid UUID");
  return *id;
}

// Ownership passes over whole. The source is left with no path, no descriptor and no directories,
// so its destructor removes nothing that now belongs to the new object.
exclusivePrivateFile::exclusivePrivateFile(exclusivePrivateFile&& other) noexcept
    : path_(std::exchange(other.path_, "")),
      fd_(std::exchange(other.fd_, -1)),
      opened_(other.opened_),
      pending_(std::move(other.pending_)),
      madeDirs_(std::exchange(other.madeDirs_, {})),
      kept_(other.kept_) {}

exclusivePrivateFile& exclusivePrivateFile::operator=(exclusivePrivateFile&& other) noexcept {
  // Without this test a self-assignment would call remove and delete the very file it is meant to
  // keep.
  if (this != &other) {
    // The file held so far goes first: it is deleted unless it was committed, and its descriptor
    // is closed before fd_ is overwritten.
    remove();
    path_ = std::exchange(other.path_, "");
    fd_ = std::exchange(other.fd_, -1);
    opened_ = other.opened_;
    pending_ = std::move(other.pending_);
    madeDirs_ = std::exchange(other.madeDirs_, {});
    kept_ = other.kept_;
  }
  return *this;
}

// This is what cleans up after an early return: a file that was not committed disappears with its
// object.
exclusivePrivateFile::~exclusivePrivateFile() { remove(); }

// The name may have been removed, or taken by a link or another file,
// while the request ran: then it is no longer ours to write or remove.
bool exclusivePrivateFile::stillAtPath() const {
  // lstat looks at the name itself, so a symbolic link put in its place is seen as a link and not
  // followed. Device and inode together identify a file, and they are compared with those recorded
  // when it was opened. An empty path, as after a move, gives false.
  struct stat named{};
  return !path_.empty() && ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == opened_.st_dev && named.st_ino == opened_.st_ino;
}

// May be called more than once: the first call leaves no descriptor, path or directories for a
// second to act on. For a committed file it only drops this state and leaves the file and its
// directories in place.
void exclusivePrivateFile::remove() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!kept_) {
    if (stillAtPath()) ::unlink(path_.c_str());
    // Only empty directories go: anything put in them since stays.
    for (auto dir = madeDirs_.rbegin(); dir != madeDirs_.rend(); ++dir) {
      // The list is walked from its end. A directory that cannot be removed keeps its parent from
      // being empty, so there is no point in going on.
      if (::rmdir(dir->c_str()) != 0) break;
    }
  }
  // Comes after the unlink, so the file stays registered for removal on a signal until it is gone.
  pending_.release();
  madeDirs_.clear();
  path_.clear();
}

// Writes the data and makes the file permanent. Each failure returns with kept_ still false, so
// the destructor removes a file that holds only part of the token. The operation names in the
// errors are read by tokenFileError, so changing one changes the message the user sees.
base::Error exclusivePrivateFile::commit(std::string_view data) {
  // Reached when the object was moved from, or when an earlier commit already closed the
  // descriptor; a file can be committed once.
  if (fd_ < 0) return base::pathError("write", path_, EBADF);
  if (!stillAtPath()) {
    struct stat named{};
    // If the name cannot be looked up, errno gives the reason, such as ENOENT. If the lookup
    // works, another file stands there and errno has nothing to tell, so the message is written
    // out below.
    if (::lstat(path_.c_str(), &named) != 0) return base::pathError("write", path_, errno);
    return base::makeError<base::PathError>("write", path_,
                                            base::newError("the file was replaced while the request ran"));
  }
  // The umask may have narrowed the creation mode.
  if (::fchmod(fd_, 0600) != 0) return base::pathError("chmod", path_, errno);
  if (auto err = base::FdWriter(fd_).write(data)) return base::pathError("write", path_, base::errnoOf(err));
  // Success is reported only after the data was synchronized, since the server hands out this
  // token once.
  if (::fsync(fd_) != 0) return base::pathError("sync", path_, errno);
  // fd_ is set to -1 even if close fails. Otherwise remove would close the same number again,
  // which by then may belong to another open file.
  if (::close(std::exchange(fd_, -1)) != 0) return base::pathError("close", path_, errno);
  // Set only after the last step that can fail; from here on the destructor leaves the file alone.
  kept_ = true;
  pending_.release();
  return base::Error();
}

base::Result<exclusivePrivateFile> createExclusivePrivateFile(std::string_view path) {
  // Used as the kernel resolves it, never cleaned as text: ".." after a
  // link is the link target's parent, and the path shown to the user must
  // lead to the file that holds the token.
  std::string target(base::trimSpace(path));
  // The cleaned form serves this check alone and is then dropped. It refuses an empty path and one
  // that comes down to the current directory, such as "./".
  if (std::string cleaned = base::cleanPath(target); cleaned.empty() || cleaned == ".") {
    return base::errorf("token output path is empty");
  }
  exclusivePrivateFile file;
  // The parents made here are remembered, so a failure takes back exactly those.
  if (auto slash = target.rfind('/'); slash != std::string::npos && slash > 0) {
    // For "out/keys/token" this makes "out/keys". A bare name has no slash and "/token" has it at
    // index 0, so neither needs a parent made.
    if (auto err = base::mkdirAll(target.substr(0, slash), 0700, &file.madeDirs_)) return err;
  }
  // Registered from before it exists: a signal never leaves it behind.
  file.fd_ = file.pending_.create(target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  // path_ is still empty here, so the destructor does not touch whatever stands at target; it only
  // takes back the directories made above.
  if (file.fd_ < 0) return base::pathError("open", target, errno);
  // Records the identity of the open file, which stillAtPath later compares with whatever the name
  // leads to.
  if (::fstat(file.fd_, &file.opened_) != 0) {
    // Saved first because unlink may change errno. The unlink is done by hand, as the destructor
    // cannot remove a file whose path_ is not set.
    const int e = errno;
    ::unlink(target.c_str());
    return base::pathError("stat", target, e);
  }
  // Set last, once opened_ is valid: from here on the destructor can recognize the file and
  // removes it unless it is committed.
  file.path_ = std::move(target);
  return file;
}

std::unique_ptr<base::cli::Command> newPrintingCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("printing", "Set up and diagnose the Corvane printing platform");
  group->addCommand(newPrintingStatusCommand(env));
  group->addCommand(newPrintingListCommand(env));
  group->addCommand(newPrintingAgentCommand(env));
  group->addCommand(newPrintingStationCommand(env));
  return group;
}

}  // namespace corvi::backoffice
