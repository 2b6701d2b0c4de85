/*
 * Writes a complete sample project to disk: scans in one folder, a picture, a preview image and
 * the entry file that ties them together. The one-argument write generates a scene, fromScene
 * converts it to Content, and the two-argument write stores that. Files and directories are
 * reported to a Cleanup object as they are made, so an early return removes them again. The entry
 * file is written last, and after it keep() makes the result permanent.
 */
#include "Host/project/SampleProject.h"

#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "Host/engines/PointFile.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectDocument.h"
#include "Host/project/ScanDataRepository.h"

namespace fs = std::filesystem;

namespace Yx::SampleProject {

namespace {

// Removes what a failed write left: the whole directory when the write made
// it, else the files it wrote.
class Cleanup {
public:
    Cleanup(fs::path directory, bool created) : directory_(std::move(directory)), created_(created) {}
    // Runs on every way out of write, exceptions included. Entries are removed newest first
    // because fs::remove deletes a directory only when it is empty, so files must go before the
    // directory that holds them. The error code overloads keep a failed removal from throwing out
    // of the destructor.
    ~Cleanup()
    {
        if (done_)
            return;
        std::error_code ec;
        if (created_) {
            fs::remove_all(directory_, ec);
            return;
        }
        for (auto it = written_.rbegin(); it != written_.rend(); ++it)
            fs::remove(*it, ec);
    }
    void wrote(const fs::path& path) { written_.push_back(path); }
    // Creates a directory; one it made is removed again on failure.
    void makeDirectory(const fs::path& path)
    {
        std::error_code ec;
        // create_directory returns false for a directory that is already there, so it is not
        // recorded and survives a failure. It makes one level only; the parent must exist.
        if (fs::create_directory(path, ec))
            written_.push_back(path);
    }
    void keep() { done_ = true; }

private:
    fs::path directory_;
    bool created_;
    bool done_ = false;
    std::vector<fs::path> written_;
};

ErrorPtr writeImage(const fs::path& file, const cv::Mat& image, Cleanup& cleanup)
{
    // Caught here because imwrite cannot encode an image without pixels.
    if (image.empty())
        return std::make_unique<WriteError>(file.string());
    cleanup.makeDirectory(file.parent_path());
    bool ok = false;
    // OpenCV reports some failures by exception and others by returning false; both end as the
    // same WriteError.
    try {
        ok = cv::imwrite(file.string(), image, {cv::IMWRITE_JPEG_QUALITY, 90});
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok)
        return std::make_unique<WriteError>(file.string());
    cleanup.wrote(file);
    return nullptr;
}

} // namespace

// Accepts a missing directory or an existing one that holds no project; files already in it are
// kept, even on failure. A path that names a file or an existing project gives InvalidValueError
// before anything is written.
ErrorPtr write(const fs::path& directory, const Content& content)
{
    std::error_code ec;
    const bool existed = fs::exists(directory, ec);
    if (existed && !fs::is_directory(directory, ec))
        return std::make_unique<InvalidValueError>(directory.string());
    if (existed && ScanDataRepository::repositoryExists(RV_1_1::Directory(directory)))
        return std::make_unique<InvalidValueError>(directory.string());
    if (!existed && !fs::create_directories(directory, ec))
        return std::make_unique<WriteError>(directory.string());
    // Has to be set up before the first file is written. The flag decides the extent of the undo:
    // a new directory is removed whole, an existing one loses just the recorded entries.
    Cleanup cleanup(directory, !existed);

    ProjectDocument doc(PROJECT_NAME, Uuid::generate());
    doc.directory = fs::absolute(directory, ec).lexically_normal();
    doc.description = "A synthetic room scanned from three positions.";

    RV_1_1::SmartPtr<PtSetFolder> folder(new PtSetFolder(RV_1_1::String::fromUTF8(SCAN_FOLDER_NAME)));
    cleanup.makeDirectory(doc.directory / ScanDataRepository::SCANS_DIRECTORY.stringUTF8());
    for (const auto& s : content.scans) {
        RV_1_1::SmartPtr<PtSetObject> scan(new PtSetObject(RV_1_1::String::fromUTF8(s.name)));
        // The name comes from the scan object's own uuid, so two scans with the same display name
        // still get separate files.
        const fs::path file = doc.directory / ProjectDocument::scanFileName(scan->getUuid());
        if (ErrorPtr error = PointFile::write(file, s.points))
            return error;
        cleanup.wrote(file);
        scan->setPointFile(file);
        scan->setTransformation(s.transformation);
        scan->setPointInfo(s.points.width, s.points.height, s.points.points.size(), s.points.hasColor);
        scan->setScanResolution(s.resolution);
        folder->addChild(RV_1_1::SmartPtr<Object>(scan.get()));
    }
    // The scans hang below the folder, and the folder joins the document here, before the first
    // revision is appended.
    doc.scanManager()->addChild(RV_1_1::SmartPtr<Object>(folder.get()));
    doc.appendRevision("Three scans of the room", "KAVEN");

    RV_1_1::SmartPtr<Picture> picture(new Picture(RV_1_1::String::fromUTF8(PICTURE_NAME)));
    const fs::path pictureFile = doc.directory / ScanDataRepository::PICTURES_DIRECTORY.stringUTF8()
                                 / (picture->getUuid().str() + ".jpg");
    if (ErrorPtr error = writeImage(pictureFile, content.picture, cleanup))
        return error;
    picture->setImageFile(pictureFile);
    doc.root->addChild(RV_1_1::SmartPtr<Object>(picture.get()));
    // The preview gets no object in the tree; it is known by its fixed file name in the project
    // directory.
    if (ErrorPtr error = writeImage(doc.directory / ScanDataRepository::PROJECT_PREVIEW_IMAGE_FILE.stringUTF8(),
                                    content.preview, cleanup))
        return error;
    doc.appendRevision("Room photo and preview added", "KAVEN");

    // Written after the files it refers to, so a run that breaks off earlier leaves no entry file
    // pointing at missing data.
    if (ErrorPtr error = doc.write(ProjectDocument::entryFileFor(doc.directory, PROJECT_NAME)))
        return error;
    cleanup.keep();
    return nullptr;
}

} // namespace Yx::SampleProject

namespace Yx::SampleProject {

// Copies the points in scene order and takes gridIndex over unchanged, so the two keep whatever
// relation they had in the scene. hasColor is set because each point is given its r, g and b
// values.
Content fromScene(const SampleScene::Scene& scene)
{
    Content content;
    for (const auto& s : scene.scans) {
        Content::Scan scan;
        scan.name = s.name;
        scan.transformation = s.storedPose;
        scan.resolution = SampleScene::SCAN_RESOLUTION;
        scan.points.width = static_cast<uint32_t>(s.width);
        scan.points.height = static_cast<uint32_t>(s.height);
        scan.points.hasColor = true;
        scan.points.points.reserve(s.points.size());
        for (const auto& p : s.points)
            scan.points.points.push_back(ScanPoint{p.x, p.y, p.z, p.intensity, p.r, p.g, p.b});
        scan.points.gridIndex = s.gridIndex;
        content.scans.push_back(std::move(scan));
    }
    content.picture = scene.picture;
    content.preview = scene.preview;
    return content;
}

// The two-argument write repeats this test, as it can also be called by itself with other content.
ErrorPtr write(const fs::path& directory)
{
    std::error_code ec;
    // Checked before the scene is made: generating it takes a moment.
    if (fs::exists(directory, ec) && ScanDataRepository::repositoryExists(RV_1_1::Directory(directory)))
        return std::make_unique<InvalidValueError>(directory.string());
    return write(directory, fromScene(SampleScene::generate()));
}

} // namespace Yx::SampleProject
