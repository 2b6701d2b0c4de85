#pragma once

// Meshes of the current 3D point selection and their export:
// POST /kv/v1/meshes and POST /kv/v1/meshes/{uuid}/export.

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "Geometry/mesh/Meshwerk.h"
#include "Host/base/Math.h"
#include "Host/base/String.h"
#include "Host/cloud/Logger.h"
#include "Host/model/Mesh.h"
#include "Host/model/PointSelection.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace Json {
class Value;
}

namespace Yx {

class JsonRequestCallback;

class IMeshService : public IStatelessService {
public:
    struct MeshingParameters {
        RV_1_1::String name = L"Mesh";
        bool watertight = false;
        int32_t numberOfTriangles = 1000;
        double homogenizationDistance = 0.0; // metres
        int32_t preset = 0;                  // 1 to 5: a row of the preset table
        int32_t percent = 66;
        int32_t decimationMode = 0;
        bool swapExpertFactors = false;
        bool libraryOption = false;
    };

    ~IMeshService() override = default;
    // Meshes the selection's points and puts the mesh into the project; null on success.
    virtual std::unique_ptr<IError> createMesh(MeshingParameters params, RV_1_1::SmartPtr<PtSelectionFormula> selection,
                                               RV_1_1::SmartPtr<Mesh>& mesh, std::shared_ptr<IProgress> progress,
                                               std::shared_ptr<ICancelInfo> cancel) = 0;
    // Writes the mesh to a file whose extension names the format; null on success.
    virtual std::unique_ptr<IError> exportMesh(const RV_1_1::SmartPtr<Mesh>& mesh, const RV_1_1::String& path,
                                               std::shared_ptr<IProgress> progress,
                                               std::shared_ptr<ICancelInfo> cancel) const = 0;
};

class MeshService : public IMeshService {
public:
    // At most this many points reach the meshing library.
    static constexpr std::size_t MAX_POINTS = 10'000'000;

    std::unique_ptr<IError> createMesh(MeshingParameters params, RV_1_1::SmartPtr<PtSelectionFormula> selection,
                                       RV_1_1::SmartPtr<Mesh>& mesh, std::shared_ptr<IProgress> progress,
                                       std::shared_ptr<ICancelInfo> cancel) override;
    std::unique_ptr<IError> exportMesh(const RV_1_1::SmartPtr<Mesh>& mesh, const RV_1_1::String& path,
                                       std::shared_ptr<IProgress> progress,
                                       std::shared_ptr<ICancelInfo> cancel) const override;

    // The expert record the library receives for these parameters.
    static Meshwerk::ExpertParams expertParams(const MeshingParameters& params);

    // Appends the selection's points, thinned to `distance`, to `points`.
    // The wait for the host's selection job ends with a CancellationError
    // when `cancel` reports the caller has gone.
    static std::unique_ptr<IError> getSelectedPoints(RV_1_1::SmartPtr<PtSelectionFormula> selection,
                                                     std::vector<SelectionPoint>& points, double distance,
                                                     const RV_1_1::SmartPtr<Logger>& logger,
                                                     const std::shared_ptr<ICancelInfo>& cancel = {});
    // Leaves at most `cap` points (thinning, then a random cut).
    static std::unique_ptr<IError> subsamplePoints(std::vector<SelectionPoint>& points, std::size_t cap,
                                                   double distance, const RV_1_1::SmartPtr<Logger>& logger);

    // Placement of a new mesh in the tree.
    static std::shared_ptr<DataBaseSet> getDatabasesFromCurrentSelection(RV_1_1::SmartPtr<PtSelectionFormula> selection);
    static RV_1_1::SmartPtr<Object> getCommonParentForSelection(RV_1_1::SmartPtr<PtSelectionFormula> selection);
    static RV_1_1::SmartPtr<Transform> inquireMeshesFolder(const RV_1_1::SmartPtr<Object>& parent);
};

// The library's result code as an error (null for 0).
std::unique_ptr<IError> meshwerkErrorToError(Meshwerk::Error code);
// Replaces a rigid transformation (column-major: element of column c, row r
// at 4c + r) by its inverse.
void invertRigidTransform(RV_1_1::Mat4d<double>& matrix);
// Whether the matrix is a rotation with translation (no scale, shear or projection).
bool isRigidTransform(const RV_1_1::Mat4d<double>& matrix);

} // namespace Yx

namespace CreateMeshHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

namespace ExportMeshHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}
