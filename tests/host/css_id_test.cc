// css ids without a machine: ids from 1 up with the lowest free reused,
// the ancestor stacks that answer "lies below", the walk by id that skips
// states not yet published and those outside the subtree, and removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_support.h"
#include "vorix/cgroup.h"
#include "vorix/errno.h"
#include "vorix/slab.h"

extern "C" {
// Runs the css id code on plain heap memory, with the slab calls turned into malloc and free. The
// fixture gives the root state id 1 before each test. Tests grow a tree through child(), which
// links a node under its parent, allocates its id and by default publishes it, and read it back
// through lookups, ancestor checks and walk(). TearDown frees the ids before the idr that holds
// them.
void idr_init_cache(void);
kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*)(void *))
{
	// The handle is really a heap size_t with the object size, which kmem_cache_alloc reads back.
	return reinterpret_cast<kmem_cache *>(new size_t(size));
}
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	size_t size = *reinterpret_cast<size_t *>(s);
	void *p = malloc(size);
	// Cleared whatever the flags say, so new objects start as zeros.
	memset(p, 0, size);
	return p;
}
void kmem_cache_free(kmem_cache *, void *p) { free(p); }
// No reader outlives a test: the grace period ends at once.
void call_rcu(rcu_head *head, void (*func)(rcu_head *)) { func(head); }
}

namespace {

struct node {
	cgroup cg{};
	cgroup_subsys_state css{};
};

class CssIdTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { idr_init_cache(); }
	void SetUp() override
	{
		ss.subsys_id = mem_cgroup_subsys_id;
		ss.use_id = true;
		root.cg.subsys[ss.subsys_id] = &root.css;
		ASSERT_EQ(cgroup_init_idr(&ss, &root.css), 0);
	}
	// A child state with its id, published as the files would do it.
	node *child(node *parent, bool publish = true)
	{
		auto *n = new node;
		nodes.push_back(n);
		n->cg.parent = &parent->cg;
		// The id calls take cgroups, so this slot is how they reach the css and must be set first.
		n->cg.subsys[ss.subsys_id] = &n->css;
		EXPECT_EQ(cgroup_alloc_css_id(&ss, &parent->cg, &n->cg), 0);
		if (publish)
			n->css.id->css = &n->css;
		return n;
	}
	std::vector<int> walk(node *top)
	{
		std::vector<int> ids;
		int next = 1, found = 0;
		// The search starts at next itself, so it must resume at found + 1 or it would return the
		// same state again.
		while (cgroup_subsys_state *css = css_get_next(&ss, next, &top->css, &found)) {
			ids.push_back(found);
			EXPECT_EQ(css_id(css), found);
			next = found + 1;
		}
		return ids;
	}
	void TearDown() override
	{
		for (node *n : nodes) {
			free_css_id(&ss, &n->css);
			delete n;
		}
		free_css_id(&ss, &root.css);
		idr_destroy(&ss.idr);
	}
	cgroup_subsys ss{};
	node root;
	std::vector<node *> nodes;
};

TEST_F(CssIdTest, IdsStacksAndAncestors)
{
	node *a = child(&root), *b = child(a), *c = child(&root);
	EXPECT_EQ(css_id(&root.css), 1);
	EXPECT_EQ(css_id(&a->css), 2);
	EXPECT_EQ(css_id(&b->css), 3);
	EXPECT_EQ(css_depth(&b->css), 2);
	struct {
		node *child, *root;
		bool below;
	} cases[] = {
		{b, a, true}, {b, &root, true}, {a, a, true}, {a, b, false}, {c, a, false}, {b, c, false}, {c, &root, true},
	};
	for (auto &t : cases)
		EXPECT_EQ(css_is_ancestor(&t.child->css, &t.root->css), t.below)
			<< css_id(&t.child->css) << " under " << css_id(&t.root->css);
	EXPECT_EQ(css_lookup(&ss, 3), &b->css);
	EXPECT_EQ(css_lookup(&ss, 9), nullptr);
}

TEST_F(CssIdTest, WalkSkipsUnpublishedAndOutsiders)
{
	// Ids here are root 1, a 2, b 3, c 4, d 5; d lies under a but is unpublished, so 5 shows up in
	// no walk.
	node *a = child(&root), *b = child(a), *c = child(&root), *d = child(a, false);
	EXPECT_EQ(walk(&root), (std::vector<int>{1, 2, 3, 4}));
	EXPECT_EQ(walk(a), (std::vector<int>{2, 3}));
	EXPECT_EQ(walk(c), (std::vector<int>{4}));
	EXPECT_EQ(css_lookup(&ss, css_id(&d->css)), nullptr);
	(void)b;
}

TEST_F(CssIdTest, RemovalFreesTheIdForReuse)
{
	node *a = child(&root), *b = child(&root);
	free_css_id(&ss, &a->css);
	EXPECT_EQ(a->css.id, nullptr);
	EXPECT_EQ(css_lookup(&ss, 2), nullptr);
	EXPECT_EQ(walk(&root), (std::vector<int>{1, 3}));
	// The child now has id 2 under a parent with id 3, so ancestry cannot be judged by comparing
	// ids.
	node *c = child(b);
	EXPECT_EQ(css_id(&c->css), 2);
	EXPECT_TRUE(css_is_ancestor(&c->css, &b->css));
	free_css_id(&ss, &a->css);	/* a second free finds nothing */
}

TEST_F(CssIdTest, IdsEndAt65535AndTheRefusedOneIsGivenBack)
{
	// With the root's id 1, these 65534 states use up 1 to 65535.
	std::vector<cgroup_subsys_state> states(65534);
	cgroup cg{};
	for (auto &css : states) {
		cg.subsys[ss.subsys_id] = &css;
		ASSERT_EQ(cgroup_alloc_css_id(&ss, &root.cg, &cg), 0);
	}
	EXPECT_EQ(css_id(&states.back()), 65535);
	cgroup_subsys_state extra{};
	cg.subsys[ss.subsys_id] = &extra;
	EXPECT_EQ(cgroup_alloc_css_id(&ss, &root.cg, &cg), -ENOSPC);
	EXPECT_EQ(extra.id, nullptr);
	EXPECT_EQ(idr_find(&ss.idr, 65536), nullptr);
	// states[i] holds id i + 2, so this frees 101, the one free id left for extra.
	free_css_id(&ss, &states[99]);
	ASSERT_EQ(cgroup_alloc_css_id(&ss, &root.cg, &cg), 0);
	EXPECT_EQ(css_id(&extra), 101);
	free_css_id(&ss, &extra);
	// These states are not in nodes, so TearDown would miss their ids; states[99] has none by now
	// and is passed over.
	for (auto &css : states)
		free_css_id(&ss, &css);
}

}  // namespace
