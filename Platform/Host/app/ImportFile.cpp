/*
 * Imports a point cloud or mesh file into the current project. Cheap checks come first, then a
 * content hash that finds duplicates, then the slow read, and the object joins the project tree
 * only at the end. The tree is locked just for the duplicate search and the insertion, not while
 * the file is read. Each long step reports progress and learns from the same callback whether the
 * user has cancelled.
 */
#include <array>
#include <system_error>

#include "Host/app/AppInterface.h"
#include "Host/base/FileSystem.h"
#include "Host/engines/FileImport.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/base/ProgressBar.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

// Searches the tree depth first, including `top` itself. It compares content and not names, so a
// renamed copy still counts as imported. The caller must rule out an empty hash, which would match
// any scan or mesh whose own hash is empty.
bool isImported(const Object& top, const std::string& hash)
{
    if (const auto* scan = dynamic_cast<const PtSetObject*>(&top); scan && scan->getSourceHash() == hash)
        return true;
    if (const auto* mesh = dynamic_cast<const MeshObject*>(&top); mesh && mesh->getSourceHash() == hash)
        return true;
    for (const auto& child : top.getChildren())
        if (isImported(*child, hash))
            return true;
    return false;
}

} // namespace

IOMessages::IOResult AppInterface::importFile(const RV_1_1::String& path)
{
    Models* models = Models::list.load();
    ModelContext* ctx = models ? models->context(Models::CURRENT) : nullptr;
    RV_1_1::SmartPtr<Object> top = ctx ? ctx->root() : RV_1_1::SmartPtr<Object>();
    auto* root = dynamic_cast<RootObject*>(top.get());
    if (!root)
        return FileImport::NO_PROJECT;

    const fs::path file = RV_1_1::toPath(path);
    std::error_code ec;
    if (path.isEmpty() || !fs::is_regular_file(file, ec))
        return FileImport::UNREADABLE;
    const FileImport::Kind kind = FileImport::kindOf(file);
    if (kind == FileImport::Kind::Unsupported)
        return FileImport::UNSUPPORTED;

    ProgressBar::ProgressBarControl* control = ProgressBar::ProgressBarControl::theBar();
    // Clears a cancel left over from an earlier operation, which would otherwise end this import
    // at once.
    if (control)
        control->resetCancel();
    auto cancelled = [control] { return control && control->isCanceled(); };
    // Progress of one step mapped onto [from, to] of the whole import; false once cancelled.
    auto step = [&](double from, double to) {
        return [=](double percent) {
            // For step(10, 95), 50 percent reports 10 + 85 * 0.5 = 52.5; values above 100 are
            // clamped and report 95.
            ProgressBar::report(from + (to - from) * std::clamp(percent, 0.0, 100.0) / 100.0);
            return !cancelled();
        };
    };

    bool stopped = false;
    const std::string hash = FileImport::contentHash(file, step(0, 10), stopped);
    // Tested before the empty hash, so that a cancelled import isn't reported as an unreadable
    // file.
    if (stopped || cancelled())
        return FileImport::CANCELLED;
    if (hash.empty())
        return FileImport::UNREADABLE;
    {
        AllocMain lock(true, ctx);
        if (isImported(*root, hash))
            return FileImport::DUPLICATE;
    }

    const RV_1_1::String name = RV_1_1::fromPath(file.stem());
    if (kind == FileImport::Kind::PointCloud) {
        auto points = std::make_shared<ScanPoints>();
        std::array<double, 3> origin{};
        if (int code = FileImport::readPointCloud(file, *points, origin, step(10, 95)))
            return code;
        if (cancelled())
            return FileImport::CANCELLED;
        RV_1_1::SmartPtr<PtSetObject> scan(new PtSetObject(name));
        // The scan's points are relative to the origin; its transformation
        // puts them back where the file has them.
        Mat4 transformation = identityMat4();
        // Elements 3, 7 and 11 are the translation column of a row-major matrix: with origin
        // (1000, 2000, 50) the stored point (1, 2, 3) lands at (1001, 2002, 53).
        transformation[3] = origin[0];
        transformation[7] = origin[1];
        transformation[11] = origin[2];
        scan->setTransformation(transformation);
        scan->setPoints(points);
        scan->setSourceHash(hash);
        AllocMain lock(true, ctx);
        RV_1_1::SmartPtr<ScanManager> scans = root->getScanManager();
        // The first scan of a project creates the scan manager; later ones join it.
        if (!scans) {
            scans = new ScanManager();
            root->addChild(RV_1_1::SmartPtr<Object>(scans.get()));
        }
        scans->addChild(RV_1_1::SmartPtr<Object>(scan.get()));
        ctx->setModified(true);
    } else {
        RV_1_1::SmartPtr<RV_1_1::Directory> directory = ctx->projectDirectory();
        if (!directory)
            return FileImport::UNREADABLE;
        // Kept until the end: a problem with references doesn't stop the import, which still
        // returns OK.
        const int references = FileImport::checkObjReferences(file);
        RV_1_1::SmartPtr<MeshObject> mesh(new MeshObject(name));
        // Named by the mesh's unique id, so two sources with the same file name don't overwrite
        // each other.
        const fs::path stored = directory->fsPath() / "Meshes" / (mesh->getUuid().str() + ".ply");
        FileImport::MeshInfo info;
        if (int code = FileImport::readMesh(file, stored, info, step(10, 95)))
            return code;
        if (cancelled()) {
            // The repository doesn't know of the file yet, so nobody else would remove it.
            fs::remove(stored, ec);
            return FileImport::CANCELLED;
        }
        mesh->setMeshFile(stored);
        mesh->setMeshInfo(info.vertices, info.triangles);
        mesh->setSourceHash(hash);
        // The project owns the file now: a save removes it once the mesh is gone.
        if (auto repository = ctx->getScanDataRepository())
            repository->noteWrittenFile(stored);
        {
            AllocMain lock(true, ctx);
            root->addChild(RV_1_1::SmartPtr<Object>(mesh.get()));
            ctx->setModified(true);
        }
        // The mesh is in; what it refers to and is missing is reported.
        if (references != FileImport::OK)
            root->addException(RV_1_1::SmartPtr<Exception>(new LegacyException(references, path)));
    }
    ProgressBar::report(100.0);
    return FileImport::OK;
}

void AppInterface::resetApplyToAll()
{
    // Counts up instead of setting a flag, so repeated resets remain distinguishable.
    applyToAllResets_.fetch_add(1);
}

} // namespace Yx
