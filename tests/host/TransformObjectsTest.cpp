// Transforms, clipping boxes and their containers in the entry file and in
// a project copy: class, placement, box and mark come back as they were.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Host/model/TransformObjects.h"
#include "Host/project/ProjectDocument.h"

namespace {

namespace fs = std::filesystem;

// Index 3 is the end of the first row, so the stored form is row-major with the translation in its
// last column: shifted(2) takes (0,0,0) to (2,0,0).
Yx::Mat4 shifted(double x)
{
    Yx::Mat4 m = Yx::identityMat4();
    m[3] = x;
    return m;
}

// Run on the tree read back and again on the copied one, with the same three ids. A failed ASSERT
// here leaves just this helper, so the calling test carries on.
void checkTree(const Yx::Object& root, const Yx::Uuid& frameId, const Yx::Uuid& boxId, const Yx::Uuid& multiId)
{
    auto frame = RV_1_1::dynamicCast<Yx::Transform>(root.find(frameId));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getClassNameUtf8(), "Transform");
    EXPECT_EQ(frame->getLocalTransformation()[3], 2.0);
    EXPECT_EQ(frame->getCustomAttribute(L"FolderType").stringUTF8(), "ClippingBoxFolder");
    auto box = RV_1_1::dynamicCast<Yx::ClippingBox>(root.find(boxId));
    ASSERT_TRUE(box);
    // Both pointers come from the same tree, so this proves that the nesting was rebuilt and not
    // merely that both objects exist.
    EXPECT_EQ(box->getParent(), frame.get());
    EXPECT_EQ(box->getBox().size[1], 4.0);
    EXPECT_FALSE(box->getBox().keepInside);
    EXPECT_EQ(box->getBox().displayType.asString(), "Wire");
    // Placed along the tree: 2 + 0.5.
    EXPECT_DOUBLE_EQ(box->calcTrafoTo(nullptr).m[3][0], 2.5);
    auto multi = RV_1_1::dynamicCast<Yx::ClippingBoxContainer>(root.find(multiId));
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->getType(), 8);
    EXPECT_TRUE(multi->isContainerVisible());
}

TEST(TransformObjects, KeptInTheEntryFileAndInACopy)
{
    Yx::ProjectDocument doc("Frames", Yx::Uuid::generate());
    RV_1_1::SmartPtr<Yx::Transform> frame(new Yx::Transform(L"Frame"));
    frame->setLocalTransformation(shifted(2));
    Yx::CustAttr<RV_1_1::String> mark(L"ClippingBoxFolder");
    frame->addAttribute(mark, L"FolderType");
    RV_1_1::SmartPtr<Yx::ClippingBox> box(new Yx::ClippingBox(L"Box"));
    box->setLocalTransformation(shifted(0.5));
    Yx::ClippingBox::Box b;
    b.size[1] = 4;
    b.keepInside = false;
    b.displayType = "Wire";
    box->setBox(b);
    RV_1_1::SmartPtr<Yx::ClippingBoxContainer> multi(new Yx::ClippingBoxContainer(L"Boxes"));
    multi->setType(8);
    multi->setContainerVisible(true);
    ASSERT_TRUE(Yx::canAddChild(*doc.root, *frame));
    // A second SmartPtr is made from the raw pointer, here and below, which relies on the
    // reference count living in the object itself.
    doc.root->addChild(RV_1_1::SmartPtr<Yx::Object>(frame.get()));
    ASSERT_TRUE(Yx::canAddChild(*frame, *box));
    frame->addChild(RV_1_1::SmartPtr<Yx::Object>(box.get()));
    doc.root->addChild(RV_1_1::SmartPtr<Yx::Object>(multi.get()));
    // A scan's place is the scan manager, never a transform.
    EXPECT_FALSE(Yx::canAddChild(*frame, Yx::PtSetObject()));

    // The process id keeps test processes running at the same time apart; a leftover directory of
    // an earlier run is cleared before use.
    const fs::path dir = fs::temp_directory_path() / ("transform-objects-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    doc.directory = dir;
    const fs::path entry = Yx::ProjectDocument::entryFileFor(dir, "Frames");
    // write and read report failure through an error value, so an empty one means success.
    ASSERT_FALSE(doc.write(entry));
    auto [error, read] = Yx::ProjectDocument::read(entry);
    ASSERT_FALSE(error);
    checkTree(*read->root, frame->getUuid(), box->getUuid(), multi->getUuid());

    // A copy for another project keeps them too (under the copy's uuids).
    Yx::ProjectDocument target("Copy", Yx::Uuid::generate());
    std::map<Yx::Uuid, Yx::ProjectDocument::CopiedObject> copies;
    // The map gives the uuid that each copied object is to get. Each id is mapped to itself here,
    // so checkTree can look the copies up by the ids of the originals.
    for (const Yx::Object* o : {static_cast<Yx::Object*>(frame.get()), static_cast<Yx::Object*>(box.get()),
                                static_cast<Yx::Object*>(multi.get())})
        copies[o->getUuid()] = {o->getUuid(), {}};
    // The box is not copied by a call of its own: checkTree has to find it under the copied frame,
    // so copyOf must bring the children along.
    RV_1_1::SmartPtr<Yx::Object> copiedFrame = target.copyOf(*read, *read->root->find(frame->getUuid()), copies);
    RV_1_1::SmartPtr<Yx::Object> copiedMulti = target.copyOf(*read, *read->root->find(multi->getUuid()), copies);
    target.root->addChild(copiedFrame);
    target.root->addChild(copiedMulti);
    checkTree(*target.root, frame->getUuid(), box->getUuid(), multi->getUuid());

    // A stored placement that is no rigid transformation is refused.
    Json::Value attributes;
    frame->storeAttributes(attributes);
    // Element 0 is the x scale of the matrix. With 3 there, (1,0,0) would become a vector of
    // length 3, so lengths are no longer kept. The refused restore must leave the old value 1 in
    // place.
    attributes["TransformationLocal"][0] = 3.0;
    EXPECT_FALSE(frame->restoreAttributes(attributes));
    EXPECT_EQ(frame->getLocalTransformation()[0], 1.0);
    fs::remove_all(dir);
}

} // namespace
