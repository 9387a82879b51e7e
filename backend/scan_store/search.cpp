// Search in scans: walks the file systems of a scope and keeps the nodes that satisfy the
// request's conditions, each with its ancestors.
#include "backend/scan_store/search.h"

#include <exception>
#include <string>
#include <vector>

#include "backend/scan_store/fs_context.h"
#include "common/dynarray.h"
#include "common/localized_string.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

using norvale::u8string;

// The text after the last "." of the name's last component; empty when there is none.
std::string extensionOf(const char* name) {
  const std::string text(name);
  const size_t slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

bool isFolder(const NodeInfo* node) { return (node->flags & NodeFlags::kFolder) != 0; }

bool inRange(int64_t value, int64_t minimum, int64_t maximum) {
  return minimum <= value && value <= maximum;
}

bool nameHolds(const SearchConditionTextParameters& p, const NodeInfo* node) {
  // Throws for a name that is not valid UTF-8; the caller skips the condition then.
  const u8string name(node->name);
  const int options = p.matchCase ? u8string::kCaseSensitive : u8string::kCaseInsensitive;
  const size_t at = name.find(p.text, 0, options);
  switch (p.rule) {
    case kSearchDoesNotContain:
      return at == u8string::npos;
    case kSearchIsEqualTo:
      return at == 0 && name.length() == p.text.length();
    case kSearchStartsWith:
      return at == 0;
    case kSearchEndsWith: {
      // The last occurrence decides ("a.b.b" ends with ".b" though ".b" first occurs at 1).
      const size_t nameLength = name.length();
      const size_t textLength = p.text.length();
      if (textLength > nameLength) return false;
      return name.compare(nameLength - textLength, textLength, p.text, options) == 0;
    }
    default:
      return at != u8string::npos;
  }
}

bool kindHolds(const SearchConditionKindParameters& p, const NodeInfo* node) {
  const bool folder = (node->flags & NodeFlags::kFolder) != 0;
  const bool symlink = (node->flags & NodeFlags::kSymlink) != 0;
  bool holds;
  switch (p.kind) {
    case kSearchKindFile:
      holds = !folder && !symlink;
      break;
    case kSearchKindFolder:
      holds = folder;
      break;
    case kSearchKindSymlink:
      holds = symlink;
      break;
    default:
      return false;
  }
  return p.negate ? !holds : holds;
}

// One condition against one node. A parameter record of the wrong class (or none) never
// holds: the front end pairs them, but a mismatch must not be read as another class.
bool conditionHolds(const SearchCondition& condition, const NodeInfo* node) {
  const SearchConditionParameters* parameters = condition.parameters.get();
  switch (condition.type) {
    case kSearchName: {
      const auto* p = dynamic_cast<const SearchConditionTextParameters*>(parameters);
      return p && nameHolds(*p, node);
    }
    case kSearchExtension: {
      const auto* p = dynamic_cast<const SearchConditionExtensionParameters*>(parameters);
      if (!p) return false;
      const u8string extension(extensionOf(node->name));
      return extension.compare(p->extension, u8string::kCaseInsensitive) == 0;
    }
    case kSearchSize: {
      const auto* p = dynamic_cast<const SearchConditionSizeParameters*>(parameters);
      return p && !isFolder(node) && inRange(node->data_size, p->minimum, p->maximum);
    }
    case kSearchDateModified:
    case kSearchDateCreated: {
      const auto* p = dynamic_cast<const SearchConditionDateParameters*>(parameters);
      if (!p || isFolder(node)) return false;
      const int64_t date = condition.type == kSearchDateModified ? node->mtime : node->ctime;
      return inRange(date, p->minimum, p->maximum);
    }
    case kSearchKind: {
      const auto* p = dynamic_cast<const SearchConditionKindParameters*>(parameters);
      return p && kindHolds(*p, node);
    }
    default:
      return false;
  }
}

// What a search's walk callback returns to end the walk once the person ended the search
// early: the results found so far are the search's own.
constexpr int kEndedEarly = 1;

int countNode(fs_walk_data*, void* context) {
  ++*static_cast<int64_t*>(context);
  return 0;
}

int matchNode(fs_walk_data* data, void* context) {
  if (progress_end_early_requested()) return kEndedEarly;
  auto* search = static_cast<SearchContext*>(context);
  if (search_match_criteria(search, data->node)) search_add_result(search, data);
  progress_inc();
  return 0;
}

void setProgressMessage() {
  progress_set_message(
      NVLocalizedString("Searched $p of $P items. $v0 result(s) found.").bytes().c_str());
}

// The scope folder with its ancestors, root first, as a walk from the root meets it.
struct ScopeChain {
  int64_t target = 0;
  std::vector<NodeInfo> chain;
};

int locateScope(fs_walk_data* data, void* context) {
  auto* scope = static_cast<ScopeChain*>(context);
  if (data->node->keyref().value() != scope->target) return 0;
  if (data->path)
    for (const NodeInfo* ancestor : *data->path)
      if (ancestor) scope->chain.push_back(*ancestor);
  scope->chain.push_back(*data->node);
  return 1;  // found: ends the walk
}

// A walk below a folder knows only the root and the folders below the scope; a result's
// ancestors must still be its whole path (marks travel along it), so the scope's own chain
// takes the root's place.
struct BelowNode {
  SearchContext* search = nullptr;
  const std::vector<NodeInfo>* chain = nullptr;
};

int matchBelowNode(fs_walk_data* data, void* context) {
  if (progress_end_early_requested()) return kEndedEarly;
  auto* below = static_cast<BelowNode*>(context);
  if (search_match_criteria(below->search, data->node)) {
    std::vector<const NodeInfo*> path;
    for (const NodeInfo& ancestor : *below->chain) path.push_back(&ancestor);
    if (data->path && data->path->size() > 1) path.insert(path.end(), data->path->begin() + 1, data->path->end());
    fs_walk_data full{data->node, &path};
    search_add_result(below->search, &full);
  }
  progress_inc();
  return 0;
}

int searchBelowNode(SearchContext* context, const Keyref& scope) {
  FsContext* fs = fs_for_keyref(scope.key, scope.subkey);
  if (!fs) return status::kOk;
  const int32_t localKeynum = static_cast<int32_t>(keyref_keynum_byte(scope.subkey));

  ScopeChain chain;
  chain.target = scope.value();
  fs_walk_record locating;
  locating.fs = fs;
  locating.key = kKeyFsRoot;
  locating.keynum = static_cast<int32_t>(kKeyrefPseudoByte);
  locating.callback = locateScope;
  locating.context = &chain;
  locating.mode = FS_WALK_KEEP_PATH;
  const int located = fs_walk(&locating);
  if (located == status::kCancelled) return located;

  int64_t count = 0;
  fs_walk_record counting;
  counting.fs = fs;
  counting.key = scope.key;
  counting.keynum = localKeynum;
  counting.callback = countNode;
  counting.context = &count;
  fs_walk(&counting);  // only the total of the progress frame comes from this walk

  progress_push(0, count);
  ProgressGuard frame;
  setProgressMessage();
  fs_walk_record walk;
  walk.fs = fs;
  walk.key = scope.key;
  walk.keynum = localKeynum;
  walk.mode = FS_WALK_KEEP_PATH;
  BelowNode below{context, &chain.chain};
  if (chain.chain.empty()) {  // the scope is the root itself (or not met): the walk's path is whole
    walk.callback = matchNode;
    walk.context = context;
  } else {
    walk.callback = matchBelowNode;
    walk.context = &below;
  }
  return fs_walk(&walk);
}

int searchFileSystems(SearchContext* context, const Keyref& scope) {
  DynArray* refs = dynarray_new(0, 0);
  if (!refs) return status::kNoMemory;
  refs->elem_size = static_cast<int32_t>(sizeof(Keyref));
  dynarray_push(refs, &scope);
  DynArray* list = fs_list_for_keyrefs(refs);
  dynarray_free(refs);
  std::vector<FsContext*> systems;
  if (list) {
    auto* items = static_cast<FsContext**>(list->data);
    for (int32_t i = 0; items && i < list->count; ++i)
      if (items[i]) systems.push_back(items[i]);
    dynarray_free(list);
  }

  int64_t total = 0;
  for (FsContext* fs : systems) {
    const int64_t n = fs_node_count(fs);
    if (n > 0) total += n;
  }
  progress_push(0, total);
  ProgressGuard frame;
  setProgressMessage();
  int rc = status::kOk;
  for (FsContext* fs : systems) {
    if (progress_cancel_requested()) {
      rc = status::kCancelled;
      continue;
    }
    if (progress_end_early_requested()) break;
    fs_walk_record walk;
    walk.fs = fs;
    walk.key = kKeyFsRoot;
    walk.keynum = static_cast<int32_t>(kKeyrefPseudoByte);
    walk.callback = matchNode;
    walk.context = context;
    walk.mode = FS_WALK_KEEP_PATH;
    rc = fs_walk(&walk);
  }
  return rc;
}

}  // namespace

SearchContext::SearchContext(const SearchRequest& request)
    : scope(request.scope),
      scopeIsNode(request.scopeIsNode ? 1 : 0),
      conditions(request.conditions),
      matchAll(request.matchAll) {}

bool search_match_criteria(SearchContext* context, const NodeInfo* node) {
  if (!context || !node) return false;
  size_t held = 0;
  for (const SearchCondition& condition : context->conditions) {
    bool holds;
    try {
      holds = conditionHolds(condition, node);
    } catch (const std::exception&) {
      // A name that is not valid UTF-8 cannot be compared: the condition neither fails nor
      // counts, so under match-all the node cannot match.
      continue;
    }
    if (!holds && context->matchAll) return false;
    if (holds && !context->matchAll) return true;
    if (holds) ++held;
  }
  return held == context->conditions.size();
}

void search_add_result(SearchContext* context, const fs_walk_data* data) {
  if (!context || !data || !data->node) return;
  SearchResult& result = context->current;
  result.node = std::make_shared<TL::Node>(data->node);
  result.ancestors.clear();
  if (data->path) {
    for (auto it = data->path->rbegin(); it != data->path->rend(); ++it) {
      const NodeInfo* ancestor = *it;
      if (!ancestor) continue;
      result.ancestors.push_back(SearchAncestor{ancestor->keyref(), std::string(ancestor->name)});
    }
  }
  context->results.push_back(result);
  ++context->resultCount;
  progress_set_value(0, context->resultCount);
}

int search_scans(SearchContext* context) {
  if (!context) return status::kBadArgument;
  context->results.clear();
  context->resultCount = 0;
  progress_set_cancel_allowed(1);
  progress_set_end_early_allowed(1);
  const Keyref scope = Keyref::fromValue(context->scope);
  int rc = context->scopeIsNode ? searchBelowNode(context, scope) : searchFileSystems(context, scope);
  progress_set_end_early_allowed(0);
  // Ended early: what was found until then is the result.
  if (progress_take_end_early() && rc == kEndedEarly) rc = status::kOk;
  return rc;
}
