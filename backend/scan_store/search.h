#pragma once
// Search in scans.
//
// The front end describes a search as a SearchRequest (a scope, conditions and whether all
// or any of them must hold); the engine's worker copies it into a SearchContext and runs
// search_scans, which walks the file systems of the scope through their node operations,
// tests every node and keeps each match with the keys and names of its ancestors, so the
// results can be shown as a list or as a folder tree.
//
// Workload: every node of the scope is tested, conditions in the request's order with an
// early exit; a node-scope search first walks the file system until it meets the scope folder
// (to give results their whole path), then visits the subtree twice (count, then match).
//
// Runs on the engine's worker thread only; the walks take no lock of their own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/scan_store/node.h"
#include "backend/scan_store/node_ops.h"
#include "common/u8string.h"

// ---- Conditions ----

// Condition types; the numbering is shared with the front end's search dialogs.
constexpr int32_t kSearchName = 0;
constexpr int32_t kSearchExtension = 1;
constexpr int32_t kSearchSize = 2;
constexpr int32_t kSearchDateModified = 3;
constexpr int32_t kSearchDateCreated = 4;
constexpr int32_t kSearchKind = 5;

// Rules of a name condition; any other value behaves like contains.
constexpr int32_t kSearchContains = 0;
constexpr int32_t kSearchDoesNotContain = 1;
constexpr int32_t kSearchIsEqualTo = 2;
constexpr int32_t kSearchStartsWith = 3;
constexpr int32_t kSearchEndsWith = 4;

// Kinds of a kind condition; any other value never holds.
constexpr int32_t kSearchKindFile = 0;
constexpr int32_t kSearchKindFolder = 1;
constexpr int32_t kSearchKindSymlink = 2;

// Base of the parameter records; the record's class belongs to the condition's type.
class SearchConditionParameters {
 public:
  virtual ~SearchConditionParameters() = default;
};

// Type 0: the node's name against text.
class SearchConditionTextParameters : public SearchConditionParameters {
 public:
  norvale::u8string text;
  int32_t rule = kSearchContains;
  bool matchCase = false;
};

// Type 1: the text after the last "." of the name, compared without case.
class SearchConditionExtensionParameters : public SearchConditionParameters {
 public:
  norvale::u8string extension;
};

// Type 2: data size in bytes, both bounds inclusive; never a folder.
class SearchConditionSizeParameters : public SearchConditionParameters {
 public:
  int64_t minimum = 0;
  int64_t maximum = 0;
};

// Types 3 and 4: modification or creation date in the unit of NodeInfo's times, both
// bounds inclusive; never a folder.
class SearchConditionDateParameters : public SearchConditionParameters {
 public:
  int64_t minimum = 0;
  int64_t maximum = 0;
};

// Type 5: plain file, folder or symbolic link, from the node's flags.
class SearchConditionKindParameters : public SearchConditionParameters {
 public:
  int32_t kind = kSearchKindFile;
  bool negate = false;
};

struct SearchCondition {
  int32_t type = kSearchName;
  std::shared_ptr<SearchConditionParameters> parameters;
};

struct SearchRequest {
  int64_t scope = 0;         // a Keyref value
  bool scopeIsNode = false;  // the scope is a folder inside a file system
  std::vector<SearchCondition> conditions;
  bool matchAll = true;      // false: any one condition suffices
};

// ---- Results ----

struct SearchAncestor {
  Keyref keyref;
  std::string name;  // UTF-8
};

struct SearchResult {
  std::shared_ptr<TL::Node> node;
  // Nearest first: the parent, its parent, ... and last the root of the file system.
  std::vector<SearchAncestor> ancestors;
};

// The state of one search.
struct SearchContext {
  explicit SearchContext(const SearchRequest& request);

  // The request (conditions share their parameter records with it).
  int64_t scope = 0;
  int32_t scopeIsNode = 0;
  std::vector<SearchCondition> conditions;
  bool matchAll = true;

  int64_t resultCount = 0;
  SearchResult current;  // the result being built
  std::vector<SearchResult> results;
};

// Runs the search: the result list is cleared first, then filled. 0, -5 when cancelled, or
// the status of a file-system walk (over several file systems, the last walk's).
int search_scans(SearchContext* context);
// True when the node satisfies the conditions (all or any, as the request says). A request
// without conditions matches every node.
bool search_match_criteria(SearchContext* context, const NodeInfo* node);
// Appends one result for the walk's current node, its ancestors nearest first.
void search_add_result(SearchContext* context, const fs_walk_data* data);
