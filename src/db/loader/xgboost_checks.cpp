// XGBoost boosters: the model bytes are decoded, checked whole against the layouts
// XGBoost 1.7 writes for gbtree, dart and gblinear boosters, and handed to XGBoost
// re-encoded from what was checked, so that it reads nothing the checks did not see.
// Parts that XGBoost indexes with (trees, tree groups, weights, feature and class
// counts, the objective) are checked against one another; the training parameters
// it only parses are checked for form. Any other layout is refused.
#include "db/loader/checks.hpp"
#include "db/loader/threads.hpp"
#include "db/loader/ubjson.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

using ubjson::Value;

// Upper bound for counts and indices. It is also the value the root of a tree must hold in
// `parents`.
constexpr long long kInt32Max = 2147483647;
// XGBoost walks trees by recursion when it dumps or explains them.
constexpr long long kMaxTreeDepth = 1024;

// The three failure messages: damaged for a wrong form or a missing member, unchecked for forms
// outside what these checks cover, and mismatched for a Config that disagrees with the Model.
[[noreturn]] void damaged() { fail("a booster's model is damaged"); }
[[noreturn]] void unchecked() { fail("a booster's model holds parts the loader does not check"); }
[[noreturn]] void mismatched() { fail("a booster's configuration does not match its model"); }

// Never returns null: a non-object or a missing key fails as damaged.
const Value& member(const Value& object, const char* key) {
    if (!object.is_object()) damaged();
    const Value* found = object.find(key);
    if (!found) damaged();
    return *found;
}

// An object with exactly these members (decoding refused repeated keys).
const Value& exactly(const Value& object, std::initializer_list<const char*> keys) {
    // Each listed key must be present, and an equal count then rules out extra members. With keys
    // {"a", "b"}, an object holding a, b and c fails as unchecked, while one holding only a fails
    // as damaged.
    for (const char* key : keys) member(object, key);
    if (object.keys.size() != keys.size()) unchecked();
    return object;
}

std::string_view text(const Value& value) {
    if (!value.is_text()) damaged();
    return value.text();
}

std::string_view text_of(const Value& object, const char* key) { return text(member(object, key)); }

// XGBoost keeps its parameters as decimal text.
long long decimal(const Value& value, long long lo, long long hi, const char* what) {
    std::string_view digits = text(value);
    // A leading '-' is allowed only when lo is negative; otherwise "-1" fails the digit test
    // below.
    bool negative = lo < 0 && !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    // Ten digits at most keep the accumulation below 10^10, well inside long long, before the
    // range check. Empty text, '+' signs and spaces are all refused.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        fail(std::string("a booster's ") + what + " is damaged");
    long long n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    if (negative) n = -n;
    if (n < lo || n > hi) fail(std::string("a booster's ") + what + " is damaged");
    return n;
}

bool same(const Value& a, const Value& b) {
    // Compares subtrees by their encodings, so they count as equal only if their forms, key order
    // and bytes all match.
    std::string left, right;
    ubjson::encode(a, left);
    ubjson::encode(b, right);
    return left == right;
}

// Parameters XGBoost parses by name into typed fields: text, in groups `levels` deep.
void parameters(const Value& object, int levels) {
    // Every leaf must be text, nested at most `levels` objects deep. With levels 2,
    // {a:{b:{c:"1"}}} passes, while one more level of nesting, or a number anywhere, fails.
    if (!object.is_object()) damaged();
    for (const Value& item : object.items) {
        if (item.is_text()) continue;
        if (levels == 0 || !item.is_object()) damaged();
        parameters(item, levels - 1);
    }
}

void check_version(const Value& version) {
    // The version must be exactly three integers; their values are not range-checked.
    if (!version.is_array() || version.items.size() != 3) damaged();
    for (const Value& part : version.items)
        if (!part.is_integer()) damaged();
}

struct Shape {
    long long features;
    long long classes;
    long long groups;  // outputs per row
};

// What iteration and tree limits index: the rounds boosted, and the trees each
// round adds to one output group (none for a linear booster).
struct Rounds {
    long long rounds = 0;
    long long trees_per_round = 0;
};

Shape check_learner_param(const Value& param) {
    exactly(param, {"base_score", "boost_from_average", "num_class", "num_feature", "num_target"});
    Shape shape{};
    // Predicting gives each thread a vector of one entry per feature, and each row
    // one prediction per class.
    shape.features = decimal(member(param, "num_feature"), 0, kInt32Max, "feature count");
    shape.classes = decimal(member(param, "num_class"), 0, kInt32Max, "class count");
    check_stated_count(shape.features, "a booster's feature count");
    check_stated_count(shape.classes, "a booster's class count");
    // num_class 0, as regression and binary objectives write it, still gives one output group;
    // num_class 3 gives three.
    shape.groups = std::max(shape.classes, 1LL);
    // Several targets lay trees out by target, which the library never writes.
    if (decimal(member(param, "num_target"), 1, kInt32Max, "target count") != 1) unchecked();
    std::string_view base = text_of(param, "base_score");
    // base_score is checked only for form: 1 to 32 characters drawn from digits, signs, '.', 'e'
    // and 'E'. It is not parsed.
    if (base.empty() || base.size() > 32 || base.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        fail("a booster's base score is damaged");
    std::string_view average = text_of(param, "boost_from_average");
    if (average != "0" && average != "1") damaged();
    return shape;
}

// The objectives of classifiers; their transforms index predictions by class.
void check_objective(const Value& objective, const Shape& shape) {
    std::string_view name = text_of(objective, "name");
    bool binary = name == "binary:logistic" || name == "binary:logitraw" || name == "binary:hinge";
    // A binary objective scores one output group.
    if (binary && shape.classes > 1) fail("a booster's class count does not match its objective");
    if (name == "binary:logistic" || name == "binary:logitraw") {
        exactly(objective, {"name", "reg_loss_param"});
        text_of(exactly(member(objective, "reg_loss_param"), {"scale_pos_weight"}), "scale_pos_weight");
    } else if (name == "binary:hinge") {
        exactly(objective, {"name"});
    } else if (name == "multi:softprob" || name == "multi:softmax") {
        exactly(objective, {"name", "softmax_multiclass_param"});
        const Value& param = exactly(member(objective, "softmax_multiclass_param"), {"num_class"});
        // The multi-class objectives need at least one class, and their own num_class text must
        // equal the learner's count.
        if (shape.classes < 1 || decimal(member(param, "num_class"), 0, kInt32Max, "class count") != shape.classes)
            fail("a booster's class count is damaged");
    } else {
        // Any other objective name is refused.
        unchecked();
    }
}

void check_features(const Value& learner, const Shape& shape) {
    const Value& names = member(learner, "feature_names");
    const Value& types = member(learner, "feature_types");
    for (const Value* list : {&names, &types}) {
        if (!list->is_array()) damaged();
        // Each list is either empty or holds exactly one entry per feature, and each entry must be
        // text.
        if (!list->items.empty() && static_cast<long long>(list->items.size()) != shape.features)
            fail("a booster's feature names do not match its features");
        for (const Value& item : list->items) text(item);
    }
    // Categorical features would need categorical splits, which are refused below.
    for (const Value& type : types.items) {
        // What XGBoost's enable_categorical makes of a pandas category column.
        if (type.text() == "c")
            fail("a booster's model holds parts the loader does not check (categorical splits, of its features of "
                 "type 'c'). A Booster loads with its model unchecked if you trust its module: add 'xgboost.core' "
                 "to ruvo_core.db.models.TRUSTED_MODULES");
        // Only these four type names pass; anything else is refused as unchecked.
        if (type.text() != "q" && type.text() != "i" && type.text() != "float" && type.text() != "int") unchecked();
    }
}

void typed(const Value& tree, const char* key, unsigned char element, long long size) {
    const Value& array = member(tree, key);
    // The array must be typed with `element` and hold exactly `size` elements.
    if (!array.is_typed(element) || static_cast<long long>(array.size) != size)
        fail(std::string("a booster's tree has a damaged ") + key);
}

// XGBoost's predictor steps from a split to its left child, or to the node after it,
// and reads the split's feature from a row of `features` values.
void check_tree(const Value& tree, long long position, long long features) {
    exactly(tree, {"base_weights", "categories", "categories_nodes", "categories_segments", "categories_sizes",
                   "default_left", "id", "left_children", "loss_changes", "parents", "right_children",
                   "split_conditions", "split_indices", "split_type", "sum_hessian", "tree_param"});
    const Value& id = member(tree, "id");
    // A tree's id must equal its position in the trees array.
    if (!id.is_integer() || id.integer() != position) fail("a booster's tree ids are damaged");
    const Value& param = exactly(member(tree, "tree_param"), {"num_deleted", "num_feature", "num_nodes",
                                                               "size_leaf_vector"});
    // At least one node is required, so the root at index 0 exists for parents.at(0) below.
    long long nodes = decimal(member(param, "num_nodes"), 1, kInt32Max, "node count");
    // The tree's feature count must match the learner's, and size_leaf_vector must be 0, so every
    // leaf holds one value.
    if (decimal(member(param, "num_feature"), 0, kInt32Max, "feature count") != features ||
        decimal(member(param, "size_leaf_vector"), 0, kInt32Max, "node count") != 0)
        fail("a booster's tree has a damaged node count");
    // Pruning leaves deleted nodes behind, which XGBoost reuses when it grows the tree.
    if (decimal(member(param, "num_deleted"), 0, kInt32Max, "node count") != 0)
        fail("a booster's tree has deleted nodes");
    // Every per-node array holds exactly `nodes` elements, so at(n) for any n < nodes stays in
    // bounds.
    for (const char* key : {"left_children", "right_children", "parents", "split_indices"})
        typed(tree, key, 'l', nodes);
    for (const char* key : {"split_conditions", "base_weights", "loss_changes", "sum_hessian"})
        typed(tree, key, 'd', nodes);
    typed(tree, "default_left", 'U', nodes);
    typed(tree, "split_type", 'U', nodes);
    const std::pair<const char*, unsigned char> categories[] = {
        {"categories", 'l'}, {"categories_nodes", 'l'}, {"categories_segments", 'L'}, {"categories_sizes", 'L'}};
    // The categorical arrays must have the right element type and be empty.
    for (const auto& [key, element] : categories) {
        const Value& array = member(tree, key);
        if (!array.is_typed(element)) fail(std::string("a booster's tree has a damaged ") + key);
        if (array.size != 0) fail("a booster's tree has categorical splits");
    }

    const Value& left = member(tree, "left_children");
    const Value& right = member(tree, "right_children");
    const Value& parents = member(tree, "parents");
    const Value& split = member(tree, "split_indices");
    const Value& defaults = member(tree, "default_left");
    const Value& types = member(tree, "split_type");
    if (parents.at(0) != kInt32Max) fail("a booster's tree is not a tree");
    // Depths flow from parent to children. Because children always have higher indices (l > i),
    // depth[n] is set before node n is visited.
    std::vector<int> depth(static_cast<size_t>(nodes), 0);
    for (long long i = 0; i < nodes; ++i) {
        size_t n = static_cast<size_t>(i);
        if (types.at(n) != 0) fail("a booster's tree has categorical splits");
        if (defaults.at(n) > 1) fail("a booster's tree has a damaged default_left");
        long long l = left.at(n), r = right.at(n), feature = split.at(n);
        bool leaf = l == -1 && r == -1;
        // A leaf has both children at -1 and a split index that is a feature, or 0. A split has
        // its left child after itself, its right child immediately after the left, both inside the
        // tree, and a feature in range. In a 3-node tree, node 0 with l=1 and r=2 passes, while
        // l=0 fails.
        if (leaf ? feature < 0 || (feature >= features && feature != 0)
                 : l <= i || r != l + 1 || r >= nodes || feature < 0 || feature >= features)
            fail("a booster's tree points outside its nodes or features");
        if (i > 0) {
            // Every node after the root must name an earlier node as its parent, and that parent
            // must list it as a child.
            long long p = parents.at(n);
            if (p < 0 || p >= i || (left.at(static_cast<size_t>(p)) != i && right.at(static_cast<size_t>(p)) != i))
                fail("a booster's tree is not a tree");
        }
        if (!leaf) {
            // A split's children must name it back as their parent, so links agree in both
            // directions.
            if (parents.at(static_cast<size_t>(l)) != i || parents.at(static_cast<size_t>(r)) != i)
                fail("a booster's tree is not a tree");
            // A split at depth 1024 cannot have children, which caps any path at kMaxTreeDepth.
            if (depth[n] + 1 > kMaxTreeDepth) fail("a booster's tree is deeper than the loader allows");
            depth[static_cast<size_t>(l)] = depth[static_cast<size_t>(r)] = depth[n] + 1;
        }
    }
}

// Trees are laid out round by round, each round's trees by output group.
Rounds check_trees(const Value& model, const Shape& shape) {
    exactly(model, {"gbtree_model_param", "tree_info", "trees"});
    const Value& param = exactly(member(model, "gbtree_model_param"),
                                 {"num_parallel_tree", "num_trees", "size_leaf_vector"});
    // parallel is at least 1 and shape.groups is at least 1, so the divisor below is never zero.
    long long parallel = decimal(member(param, "num_parallel_tree"), 1, kInt32Max, "tree count");
    long long count = decimal(member(param, "num_trees"), 0, kInt32Max, "tree count");
    if (decimal(member(param, "size_leaf_vector"), 0, kInt32Max, "tree count") != 0) unchecked();
    const Value& trees = member(model, "trees");
    const Value& groups = member(model, "tree_info");
    if (!trees.is_array() || !groups.is_array()) damaged();
    // The tree count must make up whole rounds. With 3 groups and 2 parallel trees, the count must
    // be a multiple of 6, and trees and tree_info must each hold that many items.
    if (static_cast<long long>(trees.items.size()) != count || static_cast<long long>(groups.items.size()) != count ||
        count % (parallel * shape.groups) != 0)
        fail("a booster's tree count is damaged");
    // Without trees nothing backs a count of groups or parallel trees, which size
    // what predicting allocates for each row.
    if (count == 0 && (parallel != 1 || shape.groups != 1)) fail("a booster without trees claims tree groups");
    for (long long i = 0; i < count; ++i) {
        const Value& group = groups.items[static_cast<size_t>(i)];
        // Tree i belongs to group (i / parallel) % groups. With parallel 2 and groups 3, trees 0-1
        // belong to group 0, trees 2-3 to group 1, trees 4-5 to group 2, and trees 6-7 to group 0
        // again.
        if (!group.is_integer() || group.integer() != (i / parallel) % shape.groups)
            fail("a booster's tree groups are damaged");
        check_tree(trees.items[static_cast<size_t>(i)], i, shape.features);
    }
    // For example, 12 trees with parallel 2 and groups 3 give 2 rounds of 2 trees per group.
    return {count / (parallel * shape.groups), parallel};
}

Rounds check_booster(const Value& booster, const Shape& shape) {
    std::string_view name = text_of(booster, "name");
    if (name == "gbtree") {
        exactly(booster, {"model", "name"});
        return check_trees(member(booster, "model"), shape);
    } else if (name == "dart") {
        // Dart keeps a gbtree and weighs each of its trees.
        exactly(booster, {"gbtree", "name", "weight_drop"});
        const Value& gbtree = exactly(member(booster, "gbtree"), {"model", "name"});
        if (text_of(gbtree, "name") != "gbtree") unchecked();
        Rounds rounds = check_trees(member(gbtree, "model"), shape);
        const Value& weights = member(booster, "weight_drop");
        // Exactly one float32 weight per tree: rounds times trees per round times groups gives
        // back the tree count.
        if (!weights.is_array() ||
            static_cast<long long>(weights.items.size()) != rounds.rounds * rounds.trees_per_round * shape.groups)
            fail("a booster's tree weights do not match its trees");
        for (const Value& weight : weights.items)
            if (weight.marker != 'd') fail("a booster's tree weights do not match its trees");
        return rounds;
    } else if (name == "gblinear") {
        // One weight per feature and group, then one bias per group.
        exactly(booster, {"model", "name"});
        const Value& model = exactly(member(booster, "model"), {"boosted_rounds", "weights"});
        const Value& rounds = member(model, "boosted_rounds");
        if (!rounds.is_integer() || rounds.integer() < 0) damaged();
        const Value& weights = member(model, "weights");
        // The weights are float32 and must number (features + 1) * groups. For example, 4 features
        // and 3 groups need 15.
        if (!weights.is_typed('d') || static_cast<long long>(weights.size) != (shape.features + 1) * shape.groups)
            fail("a booster's linear weights do not match its features");
        if (rounds.integer() > kInt32Max) fail("a booster's round count is damaged");
        return {rounds.integer(), 0};
    }
    // Any other booster name is refused.
    unchecked();
}

// The gbtree section of the config must be named gbtree and carry model parameters byte-identical
// to the model's. Its training parameters must be text, specified_updater a boolean, and updater
// parameters at most two levels deep.
void check_tree_config(const Value& config, const Value& model) {
    exactly(config, {"gbtree_model_param", "gbtree_train_param", "name", "specified_updater", "updater"});
    if (text_of(config, "name") != "gbtree") mismatched();
    if (!same(member(config, "gbtree_model_param"), member(model, "gbtree_model_param"))) mismatched();
    parameters(member(config, "gbtree_train_param"), 0);
    unsigned char specified = member(config, "specified_updater").marker;
    if (specified != 'T' && specified != 'F') damaged();
    parameters(member(config, "updater"), 2);
}

void check_config(const Value& config, const Value& learner) {
    const Value& settings = exactly(member(config, "learner"), {"generic_param", "gradient_booster",
                                                                "learner_model_param", "learner_train_param",
                                                                "metrics", "objective"});
    // The config's copies of the learner parameters and the objective must be byte-identical to
    // the model's, so whichever copy XGBoost reads, both agree.
    if (!same(member(settings, "learner_model_param"), member(learner, "learner_model_param")) ||
        !same(member(settings, "objective"), member(learner, "objective")))
        mismatched();

    const Value& generic = exactly(member(settings, "generic_param"),
                                   {"fail_on_invalid_gpu_id", "gpu_id", "n_jobs", "nthread", "random_state", "seed",
                                    "seed_per_iteration", "validate_parameters"});
    parameters(generic, 0);
    // Thread counts may be negative text decimals; only their range is checked here, and
    // clamp_thread_counts rewrites them later.
    decimal(member(generic, "nthread"), -kInt32Max, kInt32Max, "thread count");
    decimal(member(generic, "n_jobs"), -kInt32Max, kInt32Max, "thread count");

    const Value& booster = member(learner, "gradient_booster");
    std::string_view kind = text_of(booster, "name");
    const Value& train = exactly(member(settings, "learner_train_param"),
                                 {"booster", "disable_default_eval_metric", "dsplit", "objective"});
    parameters(train, 0);
    // The training parameters must name the same booster kind and objective as the model.
    if (text_of(train, "booster") != kind || text_of(train, "objective") != text_of(member(learner, "objective"), "name"))
        mismatched();
    // Split by columns, XGBoost no longer checks a row's width against the model.
    if (text_of(train, "dsplit") != "auto" && text_of(train, "dsplit") != "row") unchecked();

    const Value& metrics = member(settings, "metrics");
    if (!metrics.is_array()) damaged();
    for (const Value& metric : metrics.items) {
        // Each metric is an object holding only "name", which must be 1 to 64 characters of
        // lowercase letters, digits and @.:_-.
        std::string_view name = text_of(exactly(metric, {"name"}), "name");
        if (name.empty() || name.size() > 64 ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789@.:_-") != std::string_view::npos)
            unchecked();
    }

    const Value& gradient = member(settings, "gradient_booster");
    if (text_of(gradient, "name") != kind) mismatched();
    // check_model runs check_booster before this, so kind is known to be gbtree, dart or gblinear,
    // and the else branch covers gblinear.
    if (kind == "gbtree") {
        check_tree_config(gradient, member(booster, "model"));
    } else if (kind == "dart") {
        exactly(gradient, {"dart_train_param", "gbtree", "name"});
        parameters(member(gradient, "dart_train_param"), 0);
        check_tree_config(member(gradient, "gbtree"), member(member(booster, "gbtree"), "model"));
    } else {
        exactly(gradient, {"gblinear_train_param", "name", "updater"});
        parameters(member(gradient, "gblinear_train_param"), 0);
        parameters(member(gradient, "updater"), 1);
    }
}

// Early stopping's limits, as the booster's attributes or its Python state keep
// them: the wrapper predicts with trees up to best_iteration, which XGBoost does
// not check against a dart booster's trees.
void check_limits(const Rounds& rounds, long long best_iteration, long long best_ntree_limit) {
    // An absent best_iteration arrives as -1 and passes. Otherwise it must lie below the round
    // count: 10 rounds allow 0 through 9.
    if (best_iteration >= rounds.rounds) fail("a booster's best iteration lies past its rounds");
    // A gblinear booster has trees_per_round 0, so only a limit of 0 passes for it.
    if (best_ntree_limit > rounds.rounds * rounds.trees_per_round)
        fail("a booster's best tree limit lies past its trees");
}

void check_attributes(const Value& attributes, const Rounds& rounds) {
    // All attributes must be text. An absent best_iteration becomes -1 and an absent
    // best_ntree_limit becomes 0, and both always pass check_limits.
    parameters(attributes, 0);
    const Value* iteration = attributes.find("best_iteration");
    const Value* limit = attributes.find("best_ntree_limit");
    check_limits(rounds, iteration ? decimal(*iteration, 0, kInt32Max, "best iteration") : -1,
                 limit ? decimal(*limit, 0, kInt32Max, "best tree limit") : 0);
}

Rounds check_model(const Value& document) {
    // The order matters: the shape from learner_model_param feeds the objective, feature and
    // booster checks, and check_config relies on the booster kind that check_booster has already
    // accepted.
    exactly(document, {"Config", "Model"});
    const Value& model = exactly(member(document, "Model"), {"learner", "version"});
    const Value& config = exactly(member(document, "Config"), {"learner", "version"});
    check_version(member(model, "version"));
    if (!same(member(config, "version"), member(model, "version"))) mismatched();
    const Value& learner = exactly(member(model, "learner"), {"attributes", "feature_names", "feature_types",
                                                              "gradient_booster", "learner_model_param", "objective"});
    Shape shape = check_learner_param(member(learner, "learner_model_param"));
    check_objective(member(learner, "objective"), shape);
    check_features(learner, shape);
    Rounds rounds = check_booster(member(learner, "gradient_booster"), shape);
    check_attributes(member(learner, "attributes"), rounds);
    check_config(config, learner);
    return rounds;
}

// The configuration's thread counts, clamped: `kept` holds the text of any rewritten.
void clamp_thread_counts(Value& document, std::string (&kept)[2]) {
    // The lookups are not null-checked. This is only called after check_model has proved each of
    // these members exists.
    Value* generic = document.find("Config")->find("learner")->find("generic_param");
    const char* keys[] = {"nthread", "n_jobs"};
    for (int i = 0; i < 2; ++i) {
        Value* count = generic->find(keys[i]);
        long long given = decimal(*count, -kInt32Max, kInt32Max, "thread count");
        // Counts that clamp_threads leaves unchanged are kept as read.
        long long bounded = clamp_threads(given);
        if (bounded == given) continue;
        // The rewritten count's decimal text is held in kept[i], and the Value is pointed at it.
        // kept must therefore outlive the encode that follows.
        kept[i] = std::to_string(bounded);
        count->raw = reinterpret_cast<const unsigned char*>(kept[i].data());
        count->size = kept[i].size();
    }
}

bool count_in_range(PyObject* value) {
    // Python bools are not exact ints, so they are refused. The overflow flag refuses values
    // beyond long long, and the range check keeps 0..kInt32Max.
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0 && n >= 0 && n <= kInt32Max;
}

}  // namespace

py::object check_booster_state(py::handle state) {
    // Booster.__setstate__ restores these and puts the rest in the booster's
    // __dict__, where it would hide the booster's methods.
    if (!PyDict_CheckExact(state.ptr())) fail("a booster's state has the wrong form");
    PyObject* handle = nullptr;
    long long best_iteration = -1, best_ntree_limit = 0;
    PyObject* key;
    PyObject* value;
    Py_ssize_t at = 0;
    while (PyDict_Next(state.ptr(), &at, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) fail("a booster's state has the wrong form");
        const std::string name = py::cast<std::string>(key);
        bool fits = false;
        if (name == "handle")
            fits = PyByteArray_CheckExact(value), handle = value;
        else if (name == "best_iteration" || name == "best_ntree_limit") {
            fits = count_in_range(value);
            // PyLong_AsLongLong cannot fail here, because count_in_range has already confirmed the
            // value fits.
            if (fits) (name == "best_iteration" ? best_iteration : best_ntree_limit) = PyLong_AsLongLong(value);
        }
        else if (name == "best_score")
            fits = PyFloat_CheckExact(value);
        if (!fits) fail("a booster's state has the wrong form");
    }
    if (!handle) fail("a booster's state has the wrong form");
    // A copy: the tree points into it, and it must not change under the checks.
    const std::string bytes(PyByteArray_AS_STRING(handle), static_cast<size_t>(PyByteArray_GET_SIZE(handle)));
    Value document;
    // fail() and damaged() do not return, so neither fault case falls through.
    switch (ubjson::decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), document)) {
        case ubjson::Fault::None: break;
        case ubjson::Fault::RepeatedKey: fail("a booster's model repeats a key");
        case ubjson::Fault::Malformed: damaged();
    }
    // The rounds that check_model derives also bound the state's own best_iteration and
    // best_ntree_limit.
    check_limits(check_model(document), best_iteration, best_ntree_limit);
    std::string kept[2];
    clamp_thread_counts(document, kept);
    std::string encoded;
    // The re-encoding uses the same forms as the input, so its length is about that of the input.
    encoded.reserve(bytes.size());
    ubjson::encode(document, encoded);
    py::object model = py::reinterpret_steal<py::object>(
        PyByteArray_FromStringAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size())));
    if (!model) throw py::error_already_set();
    // The caller's dict stays unchanged; the copy gets the re-encoded model as its handle.
    py::object applied = py::reinterpret_steal<py::object>(PyDict_Copy(state.ptr()));
    if (!applied) throw py::error_already_set();
    if (PyDict_SetItemString(applied.ptr(), "handle", model.ptr()) != 0) throw py::error_already_set();
    return applied;
}

}  // namespace loader
}  // namespace ruvo
