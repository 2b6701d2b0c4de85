#pragma once

// Objects a project holds beside its scans: documentation objects placed in
// the project, viewpoints (a position and a viewing direction) and
// measurements (a polyline in the frame of another object).

#include <memory>
#include <vector>

#include "Host/base/Math.h"
#include "Host/model/Attributes.h"
#include "Host/model/Models.h"
#include "Host/model/ScanPoints.h"

namespace Yx {

// The placement of an object in its parent's frame, row-major for column
// vectors like a scan's transformation: identity for objects without one.
Mat4 localTransformation(const Object& object);

// A documentation object (a note or a photo marker) placed in the project.
class DocumentationObject : public Object {
    RV_DECLARE_CLASS(DocumentationObject)
public:
    explicit DocumentationObject(RV_1_1::String name = L"Documentation", Uuid uuid = Uuid::generate());
    Mat4 getPlacement() const;
    void setPlacement(const Mat4& placement);

private:
    mutable std::mutex mutex_;
    Mat4 placement_;
};

// A viewpoint: attribute 10 its position, attribute 11 its viewing
// direction, each an RV_1_1::Vec3d<float> in the project frame.
class Viewpoint : public Object {
    RV_DECLARE_CLASS(Viewpoint)
public:
    static constexpr uint32_t ATTR_POSITION = 10;
    static constexpr uint32_t ATTR_DIRECTION = 11;
    explicit Viewpoint(RV_1_1::String name = L"Viewpoint", Uuid uuid = Uuid::generate());
    void setPosition(const RV_1_1::Vec3d<float>& position);
    void setDirection(const RV_1_1::Vec3d<float>& direction);
};

// The measured polyline of a measure object.
class MeasureLine {
public:
    explicit MeasureLine(std::vector<RV_1_1::Vec3d<double>> points) : points_(std::move(points)) {}
    const std::vector<RV_1_1::Vec3d<double>>& getPolygon3d() const { return points_; }

private:
    std::vector<RV_1_1::Vec3d<double>> points_;
};

// A measurement: a polyline whose points are in the frame of another object
// of the same tree (the frame object).
class MeasureObject : public Object {
    RV_DECLARE_CLASS(MeasureObject)
public:
    explicit MeasureObject(RV_1_1::String name = L"Measurement", Uuid uuid = Uuid::generate());
    // The polyline, or null.
    MeasureLine* getMeasureLine() const { return line_.get(); }
    void setMeasureLine(std::unique_ptr<MeasureLine> line) { line_ = std::move(line); }
    // The frame object, found in this object's tree by its uuid; null when
    // none was set or it is no longer in the tree.
    RV_1_1::SmartPtr<Object> getFrameObject() const;
    void setFrameObject(const Object* frame);

private:
    std::unique_ptr<MeasureLine> line_;
    Uuid frame_;
    bool hasFrame_ = false;
};

} // namespace Yx
