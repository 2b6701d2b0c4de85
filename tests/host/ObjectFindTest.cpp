// Object::find and Object::collect in trees under a project root (answered
// from the root's index) and in trees without one (walked): the same
// objects, the first in tree order where a uuid is carried twice.

#include <gtest/gtest.h>

#include "Host/model/ProjectObjects.h"

using RV_1_1::SmartPtr;
using Yx::Object;

namespace {

SmartPtr<Object> folder(const wchar_t* name, Yx::Uuid uuid = Yx::Uuid::generate())
{
    return SmartPtr<Object>(new Yx::Folder(name, uuid));
}

std::vector<Object*> foldersBelow(const Object& start)
{
    return start.collect([](const Object& o) { return o.getClassType().isDerivedFrom(Yx::Folder::Class()); });
}

} // namespace

TEST(ObjectFindTest, DuplicateUuidsFindTheFirstInTreeOrder)
{
    SmartPtr<Object> root(new Yx::RootObject());
    const Yx::Uuid twice = Yx::Uuid::generate();
    auto a = folder(L"a"), b = folder(L"b");
    auto first = folder(L"first", twice), second = folder(L"second", twice);
    root->addChild(a);
    root->addChild(b);
    b->addChild(second); // made before the first, but later in tree order
    a->addChild(first);
    EXPECT_EQ(root->find(twice).get(), first.get());
    EXPECT_EQ(b->find(twice).get(), second.get());
    a->removeChild(first.get());
    EXPECT_EQ(root->find(twice).get(), second.get());
    EXPECT_FALSE(a->find(twice));
    b->removeChild(second.get());
    EXPECT_FALSE(root->find(twice));
    a->addChild(second);
    EXPECT_EQ(root->find(twice).get(), second.get());
}

TEST(ObjectFindTest, SubtreesLeavingAndJoiningTrees)
{
    SmartPtr<Object> root(new Yx::RootObject());
    auto top = folder(L"top"), inner = folder(L"inner"), leaf = folder(L"leaf");
    root->addChild(top);
    top->addChild(inner);
    inner->addChild(leaf);
    EXPECT_EQ(root->find(leaf->getUuid()).get(), leaf.get());
    EXPECT_FALSE(inner->find(top->getUuid())); // an ancestor is not below
    EXPECT_FALSE(leaf->find(root->getUuid()));

    // Out of the tree: not found from the root, still found in the subtree.
    root->removeChild(top.get());
    EXPECT_FALSE(root->find(leaf->getUuid()));
    EXPECT_EQ(top->find(leaf->getUuid()).get(), leaf.get());
    auto late = folder(L"late");
    leaf->addChild(late); // added while outside
    root->addChild(inner); // back, without `top`
    EXPECT_EQ(root->find(late->getUuid()).get(), late.get());
    EXPECT_FALSE(root->find(top->getUuid()));
    EXPECT_EQ((std::vector<Object*>{inner.get(), leaf.get(), late.get()}), foldersBelow(*root));

    // A project root inside another tree, and out of it again with what it
    // got meanwhile.
    SmartPtr<Object> nested(new Yx::RootObject());
    auto kept = folder(L"kept");
    nested->addChild(kept);
    root->addChild(nested);
    auto gained = folder(L"gained");
    kept->addChild(gained);
    EXPECT_EQ(root->find(gained->getUuid()).get(), gained.get());
    root->removeChild(nested.get());
    EXPECT_FALSE(root->find(gained->getUuid()));
    EXPECT_EQ(nested->find(gained->getUuid()).get(), gained.get());
    EXPECT_EQ((std::vector<Object*>{kept.get(), gained.get()}), foldersBelow(*nested));
}

TEST(ObjectFindTest, CollectKeepsTreeOrderFromTheIndex)
{
    // Many scan folders, few folders: the folders come from the index.
    SmartPtr<Object> root(new Yx::RootObject());
    SmartPtr<Object> manager(new Yx::ScanManager());
    root->addChild(manager);
    for (int i = 0; i < 200; ++i)
        manager->addChild(SmartPtr<Object>(new Yx::PtSetFolder()));
    auto a = folder(L"a"), b = folder(L"b"), a1 = folder(L"a1"), a2 = folder(L"a2"), a11 = folder(L"a11");
    root->addChild(a);
    root->addChild(b);
    a->addChild(a2);
    a->addChild(a1);
    a1->addChild(a11);
    a->addChild(a2); // moved to the end of its own parent's children
    EXPECT_EQ((std::vector<Object*>{a.get(), a1.get(), a11.get(), a2.get(), b.get()}), foldersBelow(*root));
    EXPECT_EQ((std::vector<Object*>{a.get(), a1.get(), a11.get(), a2.get()}), foldersBelow(*a));
    EXPECT_EQ((std::vector<Object*>{a11.get()}), foldersBelow(*a11));
    EXPECT_TRUE(foldersBelow(*manager).empty());
    const auto roots = root->collect([](const Object& o) { return o.getClassType().isDerivedFrom(Yx::RootObject::Class()); });
    EXPECT_EQ((std::vector<Object*>{root.get()}), roots);
}
