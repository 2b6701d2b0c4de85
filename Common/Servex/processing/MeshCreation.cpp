// Mesh creation from the current selection and mesh export.

#include <cmath>
#include <cstdio>
#include <cwctype>

#include "Host/app/AppInterface.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/VersionNum.h"
#include "Host/model/Layers.h"
#include "Host/model/ObjectCommands.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/ui/UiThread.h"
#include "Host/view/Ri3d.h"
#include "Host/view/Viewers.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/processing/MeshService.h"

namespace Yx {

// Both functions are defined in MeshService.cpp and declared here by hand. A change to either
// parameter list must be made in both places, or the program no longer links.
void addMeshesFolderToViewers(const RV_1_1::SmartPtr<Object>& root, const RV_1_1::SmartPtr<Transform>& folder);
std::unique_ptr<Meshwerk::PointsInterf> makeSelectionPoints(const std::vector<SelectionPoint>& points,
                                                            const DataBaseSet& databases, const Object* root);

namespace {

// Each id goes into an unexpected error so that a report leads back to its branch.
// SITE_ADD_REFUSED serves two branches: the depth check before addChild and the parent check after
// it.
const char* const SITE_NO_CONTEXT = "4E8A1C27-93B5-4D60-A1F2-7C3E9B05D814";
const char* const SITE_NO_MESH = "B2D47F19-5C83-4E0A-9A6B-1F8E3C2D7A50";
const char* const SITE_NO_PARENT = "7A31E9C4-0B52-4F86-8D17-E6C29A4B3F05";
const char* const SITE_NO_FOLDER = "C95B2E08-6F14-4A73-B3D9-08A7E51C6F42";
const char* const SITE_ADD_REFUSED = "1F6D83A5-E2C7-4B19-9054-D3B8F07E2A61";
const char* const SITE_EXPORT_NO_ROOT = "0D7E4B92-A35C-4F18-9B6E-2C81F5A3D7E9";

// Sets just the diagonal and so relies on a new Mat4d holding zeros everywhere else.
RV_1_1::Mat4d<double> identity()
{
    RV_1_1::Mat4d<double> m;
    for (int i = 0; i < 4; ++i)
        m.m[i][i] = 1.0;
    return m;
}

// The comparison is exact: a residue such as 1e-17 counts as a difference, which costs a needless
// transformation but gives no wrong result. A negative zero, as invertRigidTransform makes from a
// zero translation, still equals 0.0 and passes.
bool isIdentity(const RV_1_1::Mat4d<double>& m)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (m.m[c][r] != (c == r ? 1.0 : 0.0))
                return false;
    return true;
}

// The export's length unit (usage 4: the export settings' unit): metres
// per unit and the unit's abbreviation.
struct LengthConverter {
    // A length in metres is multiplied by this: with 100, a vertex at 2.5 m is written as 250.
    double factor = 1.0;
    std::string abbreviation = "m";

    LengthConverter()
    {
        // Indexed by the lengthUnit setting. The same index goes to unitToAbbrev below, so the
        // order of the entries must agree with that numbering; otherwise the coordinates and the
        // abbreviation in the file contradict each other.
        static const double PER_METRE[] = {1.0, 100.0, 1000.0, 0.001, 1.0 / 0.0254, 1.0 / 0.3048,
                                           3937.0 / 1200.0, 1.0 / 0.9144, 1.0 / 1609.344};
        int unit = 0;
        if (AppInterface* app = getModels()->appInterface())
            unit = app->getExportSettings().lengthUnit;
        // The setting is checked before it is used as an index; a value outside the nine entries
        // falls back to entry 0, factor 1. The bound has to grow with the table.
        if (unit < 0 || unit > 8)
            unit = 0;
        factor = PER_METRE[unit];
        abbreviation = LengthUnitConverter::unitToAbbrev(unit).stringUTF8();
    }
};

// Whether `text` ends with `suffix`, letter case ignored.
bool endsWithIgnoringCase(const std::wstring& text, const std::wstring& suffix)
{
    // Refusing a longer suffix also keeps the unsigned subtraction in the loop from wrapping
    // round. An empty suffix counts as no match, although every text formally ends with it.
    if (suffix.empty() || suffix.size() > text.size())
        return false;
    // The suffix is laid against the end of the text: for "part.STL" and ".stl" the comparison
    // starts at position 8 - 4 = 4.
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::towlower(text[text.size() - suffix.size() + i]) != std::towlower(suffix[i]))
            return false;
    return true;
}

// Gives the application name followed by " major.minor", the name alone when there is no version
// or its major number is negative, and an empty text without an application.
std::string versionText()
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return {};
    std::string text = app->getApplicationName().stringUTF8();
    if (const VersionNum* v = version.getAppVersion(); v && v->majorNumber >= 0) {
        char numbers[32];
        std::snprintf(numbers, sizeof numbers, " %i.%i", v->majorNumber, v->minorNumber);
        text += numbers;
    }
    return text;
}

} // namespace

// Collects the points, meshes them and hangs the result into the tree, all on the calling thread.
// The model lock is taken for short spans only, because collecting and meshing can run long. Null
// means success. `mesh` is emptied just before the meshing and filled at the very end, so a
// failure in between leaves it empty, while an earlier failure leaves the caller's value alone.
std::unique_ptr<IError> MeshService::createMesh(MeshingParameters params, RV_1_1::SmartPtr<PtSelectionFormula> selection,
                                                RV_1_1::SmartPtr<Mesh>& mesh, std::shared_ptr<IProgress> progress,
                                                std::shared_ptr<ICancelInfo> cancel)
{
    // The nothrow form is what makes the null check below meaningful; plain new would throw
    // instead.
    RV_1_1::SmartPtr<Logger> logger(new (std::nothrow) Logger);
    if (!logger)
        return std::make_unique<OutOfMemoryError>();
    ModelContext* ctx = getModels()->context(Models::CURRENT);
    if (!ctx)
        return makeUnexpectedError(SITE_NO_CONTEXT);
    RV_1_1::String logName;
    // The log is named after the project when it has a directory, otherwise by a new UUID so that
    // the name is still distinct.
    if (auto repository = ctx->getScanDataRepository(); repository && repository->getDirectory())
        logName = ScanDataRepository::getProjectName(*repository->getDirectory());
    else
        logName = RV_1_1::String::fromUTF8(Uuid::generate().str());
    logger->startLog(logName, L"KAVEN_Logs_Meshing", L"Create Mesh");
    char distanceText[96];
    std::snprintf(distanceText, sizeof distanceText, "Mesh Service # createMesh # homogenizationDistance : %f m",
                  params.homogenizationDistance);
    logger->log(RV_1_1::String::fromUTF8(distanceText));
    // Error returns from here on go through this helper, so that the log shows why no mesh was
    // made. It hands the error back unchanged.
    auto failed = [&logger](std::unique_ptr<IError> error) {
        if (error)
            logger->logError(L"Mesh Service", RV_1_1::String::fromUTF8(error->toJson().toStyledString()));
        return error;
    };

    // The placement: the points are in project coordinates (the root's frame
    // applied); the mesh goes back into the root's own frame. Only a rigid
    // frame can be undone that way, so another is refused before any work.
    RV_1_1::SmartPtr<Object> rootObject = Models::theRoot(Models::CURRENT);
    // Stays the identity when the root is missing or is no RootObject; the mesh then keeps its
    // project coordinates.
    RV_1_1::Mat4d<double> inverse = identity();
    {
        AllocMain lock(true, ctx);
        if (auto* root = dynamic_cast<RootObject*>(rootObject.get()))
            inverse = root->getTransformation();
    }
    if (!isRigidTransform(inverse))
        return failed(std::make_unique<NotAllowedError>(
            "The project's root transformation scales or shears; a mesh cannot be placed in it", nullptr));
    // Up to here `inverse` held the forward transformation, from the root's frame to project
    // coordinates; from here on it holds the way back.
    invertRigidTransform(inverse);

    // The point source built below keeps a reference to this vector. It must stay alive and
    // unchanged until Meshwerk::createMesh returns, which is why the subsampling comes first.
    std::vector<SelectionPoint> points;
    if (auto error = getSelectedPoints(selection, points, params.homogenizationDistance, logger, cancel))
        return failed(std::move(error));
    if (points.size() > MAX_POINTS)
        subsamplePoints(points, MAX_POINTS, params.homogenizationDistance, logger);
    // Null without a root, in which case an empty set is used. No point then finds an origin
    // through its database number, and the source falls back to the scanners.
    auto databases = getDatabasesFromCurrentSelection(selection);
    std::shared_ptr<Meshwerk::PointsInterf> source;
    {
        AllocMain lock(true, ctx);
        auto root = Models::theRoot(Models::CURRENT);
        source = makeSelectionPoints(points, databases ? *databases : DataBaseSet(), root.get());
    }
    // Collecting the points counts as the first percent; the library's progress is given the span
    // from 1 to 100.
    if (progress)
        progress->setProgress(1.0);
    // Last check before the long run. During the run the library asks through the callback below,
    // and its CANCELLED code becomes a CancellationError.
    if (cancel && cancel->isCanceled())
        return failed(std::make_unique<CancellationError>());
    std::shared_ptr<IProgress> partial = progress ? std::make_shared<PartialProgress>(progress, 1.0, 100.0) : nullptr;
    mesh = {};
    const Meshwerk::ExpertParams expert = expertParams(params);
    Meshwerk::Mesh out;
    // The callbacks cope with missing objects: without cancel information the run counts as not
    // cancelled, and without progress the values are dropped.
    const Meshwerk::Error code = Meshwerk::createMesh(
        source, params.name.wstr(), params.numberOfTriangles, params.watertight, params.homogenizationDistance,
        static_cast<Meshwerk::DecimationMode>(params.decimationMode), params.libraryOption, out, expert,
        [&logger](const std::wstring& text) { logger->log(RV_1_1::String(text)); },
        [cancel]() { return cancel ? cancel->isCanceled() : false; },
        [partial](double value) {
            if (partial)
                partial->setProgress(value);
        });
    if (code != Meshwerk::OK)
        return failed(meshwerkErrorToError(code));
    RV_1_1::SmartPtr<Mesh> made = Mesh::createFromMeshwerkMesh(out);
    if (!made)
        return failed(makeUnexpectedError(SITE_NO_MESH));
    // Looked up after the meshing, since the tree may have changed while the lock was free.
    RV_1_1::SmartPtr<Object> parent = getCommonParentForSelection(selection);
    if (!parent)
        return failed(makeUnexpectedError(SITE_NO_PARENT));


    RV_1_1::SmartPtr<Transform> folder = inquireMeshesFolder(parent);
    if (!folder)
        return failed(makeUnexpectedError(SITE_NO_FOLDER));
    AllocMain lock(true, ctx);
    // The mesh will sit one level below the folder, so that level is tested before the tree is
    // touched.
    if (folder->depth() + 1 > Object::MAX_TREE_DEPTH)
        return failed(makeUnexpectedError(SITE_ADD_REFUSED));
    folder->addChild(RV_1_1::SmartPtr<Object>(made.get()));
    // Whether addChild accepted the mesh is read from its parent pointer.
    if (made->getParent() != folder.get())
        return failed(makeUnexpectedError(SITE_ADD_REFUSED));
    ctx->setModified(true);
    // The vertices are still in project coordinates. With a root shifted by 10 along x, a vertex
    // at x = 12 is moved to x = 2, and the root's own transformation brings it back to 12.
    if (!isIdentity(inverse))
        made->transform(inverse);
    if (rootObject)
        made->attachToProject(*rootObject);
    // With the folder directly below the root, the open 3D views also need their extent measured
    // anew. That is UI thread work and is queued; the model lock is given up before SyncAll is
    // taken and acquired again for the show command.
    if (parent.get() == rootObject.get()) {
        lock.release();
        {
            SyncAll sync(false, ctx);
            AppInterface* app = getModels()->appInterface();
            auto queue = app ? app->getDelayedOperations() : nullptr;
            if (queue) {
                // The lambda holds its own smart pointers, so root and folder outlive this call
                // until the UI thread has run it.
                auto functor = std::make_shared<FunctionPtrFunctor>(
                    [rootObject, folder] { addMeshesFolderToViewers(rootObject, folder); });
                try {
                    queue->delayOperation(functor, true, ctx);
                } catch (const std::exception&) {
                    // The UI thread has stopped: the views are gone with it.
                }
                char text[64];
                std::snprintf(text, sizeof text, "Adding Functor %llx to UI queue.",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(functor.get())));
                getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), 8, __FILE__, __LINE__, __func__);
            }
        }
        AllocMain again(true, ctx);
        Attr::setValue(made.get(), OBJ_ATTR_COMMAND, AttrStrings::key(AttrStrings::SHOW), nullptr, nullptr);
    } else {
        Attr::setValue(made.get(), OBJ_ATTR_COMMAND, AttrStrings::key(AttrStrings::SHOW), nullptr, nullptr);
    }
    mesh = made;
    logger->log(L"Finish Create Mesh: " + made->getName().wstr());
    logger->endLog();
    return nullptr;
}

// Picks the format from the path, copies the mesh under the model lock, converts the copy to
// project coordinates in the export unit and writes it. The mesh in the model keeps its
// coordinates. Null means success.
std::unique_ptr<IError> MeshService::exportMesh(const RV_1_1::SmartPtr<Mesh>& mesh, const RV_1_1::String& path,
                                                std::shared_ptr<IProgress> progress,
                                                std::shared_ptr<ICancelInfo> cancel) const
{
    if (!mesh)
        return std::make_unique<InvalidValueError>("Input mesh missing");
    Meshwerk::Format format{};
    bool matched = false;
    // The first format whose extension ends the path wins. Without a match the export stops before
    // the mesh data is loaded.
    for (Meshwerk::Format f : {Meshwerk::STL, Meshwerk::OBJ, Meshwerk::PLY, Meshwerk::OFF})
        if (endsWithIgnoringCase(path.wstr(), Meshwerk::getFormatExtension(f))) {
            format = f;
            matched = true;
            break;
        }
    if (!matched)
        return std::make_unique<InvalidValueError>();
    // The mesh file is read (when the data is not in memory yet) before the
    // model lock is taken.
    if (!mesh->data())
        return std::make_unique<ReadError>(mesh->getMeshFile().string());
    // Read once, so that the factor for the vertices and the abbreviation passed to the writer
    // come from the same setting.
    const LengthConverter converter;
    Meshwerk::Mesh record;
    RV_1_1::Mat4d<double> m;
    {
        // The copy and the matrices are read under the model lock; the file
        // is written without it.
        AllocMain lock(true, findContextOf(mesh.get()));
        mesh->toMeshwerkMesh(record);
        RV_1_1::SmartPtr<Object> root = Models::theRoot(Models::CURRENT);
        auto* rootObject = dynamic_cast<RootObject*>(root.get());
        Object* parent = mesh->getParent();
        // The mesh may have left the tree since the caller found it; without a path to the root
        // there is no placement to compute.
        if (!rootObject || !parent || !rootObject->contains(mesh.get()))
            return makeUnexpectedError(SITE_EXPORT_NO_ROOT);
        // `a` leads from the parent's frame to the root's, `b` from there to project coordinates.
        // The loop forms b times a, so `a` acts first. If `a` shifts by (1,0,0) and `b` by
        // (0,2,0), column 3 of `m` becomes (1,2,0).
        const RV_1_1::Mat4d<double> a = parent->calcTrafoTo(rootObject);
        const RV_1_1::Mat4d<double> b = rootObject->getTransformation();
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) {
                double sum = 0;
                for (int k = 0; k < 4; ++k)
                    sum += b.m[k][r] * a.m[c][k];
                m.m[c][r] = sum;
            }
    }
    // With metres and an identity placement the copy is already right, and both loops are skipped.
    if (!(converter.factor == 1.0 && isIdentity(m))) {
        for (auto& v : record.vertices) {
            // A copy is needed because v is overwritten one component at a time while the later
            // components still need the old values.
            const std::array<double, 3> p = v;
            // The shift is added before the unit factor: x = 1 with a shift of 5 and factor 100
            // gives 600.
            for (int r = 0; r < 3; ++r)
                v[r] = (m.m[3][r] + m.m[0][r] * p[0] + m.m[1][r] * p[1] + m.m[2][r] * p[2]) * converter.factor;
        }
        // Normals are directions, so they take neither the shift nor the unit factor. They are
        // brought back to length 1; a zero normal stays zero, which avoids a division by zero.
        for (auto& n : record.normals) {
            const double p[3] = {n[0], n[1], n[2]};
            double q[3];
            for (int r = 0; r < 3; ++r)
                q[r] = m.m[0][r] * p[0] + m.m[1][r] * p[1] + m.m[2][r] * p[2];
            const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
            for (int r = 0; r < 3; ++r)
                n[r] = static_cast<float>(len > 0 ? q[r] / len : q[r]);
        }
    }
    const Meshwerk::Error code = Meshwerk::exportMesh(
        format, path.wstr(), record, [cancel]() { return cancel ? cancel->isCanceled() : false; },
        [progress](double value) {
            if (progress)
                progress->setProgress(value);
        },
        versionText(), converter.abbreviation);
    return meshwerkErrorToError(code);
}

} // namespace Yx
