// The compute-node worker: processes one scan from a prepared work directory
// and leaves its result there (see Host/processing/WorkDirectory.h).
//
//   noderunner WORK.json
//
// Exit code 0 and no ProcessError.log: the result project is in place.
// Otherwise ProcessError.log holds the error as JSON and the code is not 0.
// It writes only below the work directory (the directory of WORK.json,
// which must be the job's "TargetDir") and only reads the scan's point file.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "Host/base/ExceptionErrors.h"
#include "Host/engines/PointFile.h"
#include "Host/processing/PreProcessScan.h"
#include "Host/processing/WorkDirectory.h"

namespace fs = std::filesystem;
namespace Work = Yx::WorkDirectory;

namespace {

// Site of a failure the worker did not expect.
const char* const SITE_WORKER_FAILED = "b5f0c3e2-7a19-4d6b-8c42-1e9d0a7f3b58";

int fail(const fs::path& targetDir, const Yx::IError& error)
{
    if (!targetDir.empty())
        Work::writeError(targetDir, error);
    std::cerr << "noderunner: " << error.toJson().toStyledString();
    return 1;
}

int runWork(const fs::path& workFile)
{
    std::error_code ec;
    const fs::path workDir = fs::weakly_canonical(fs::absolute(workFile, ec).parent_path(), ec);
    Work::Work work;
    if (Yx::ErrorPtr error = Work::readWork(workFile, work))
        return fail(workDir, *error);
    if (fs::weakly_canonical(work.targetDir, ec) != workDir)
        return fail(workDir, Yx::InvalidValueError("TargetDir"));
    if (!Work::liesBelow(workDir, work.objects))
        return fail(workDir, Yx::InvalidValueError("Objects"));

    RV_1_1::SmartPtr<Yx::PtSetObject> scan;
    if (Yx::ErrorPtr error = Work::readObject(work.objects, scan))
        return fail(workDir, *error);
    Yx::ScanPoints points;
    if (Yx::ErrorPtr error = Yx::PointFile::read(work.sourcePath, points))
        return fail(workDir, *error);
    points.width = scan->getGridWidth();
    points.height = scan->getGridHeight();
    points.hasColor = scan->hasColor();

    const Yx::PreprocessOptions options = Yx::PreprocessOptions::fromJson(work.settings);
    // The processed point file and the point cloud file are written while the targets are searched.
    const fs::path pointFile = Work::resultPointFile(workDir, scan->getUuid());
    const fs::path spatial = workDir / Work::SPATIAL_DIR / (scan->getUuid().str() + ".qcl");
    fs::create_directories(pointFile.parent_path(), ec);
    if (options.createScanPointClouds)
        fs::create_directories(spatial.parent_path(), ec);
    Yx::ErrorPtr sideError;
    auto sideWork = [&](const Yx::ScanPoints& filtered) -> Yx::ErrorPtr {
        sideError = Yx::PointFile::write(pointFile, filtered);
        if (!sideError && options.createScanPointClouds)
            sideError = Yx::PreProcessScan::writeSpatialFile(spatial, filtered);
        return sideError ? Yx::IOMessages::convertToIError(Yx::PreProcessScan::RESULT_WRITE_FAILED) : nullptr;
    };
    Yx::PreProcessScan::Output out;
    const int code = Yx::PreProcessScan::processPoints(points, options, nullptr, out, sideWork);
    if (sideError)
        return fail(workDir, *sideError);
    if (code != Yx::PreProcessScan::RESULT_DONE)
        return fail(workDir, *Yx::IOMessages::convertToIError(code));

    fs::create_directories(workDir / Work::LOG_FILES_DIR, ec);
    std::ofstream log(workDir / Work::LOG_FILES_DIR / Work::PROCESSING_LOG, std::ios::trunc);
    log << "Processing of " << scan->getName().stringUTF8() << " (" << scan->getUuid().str() << ")\n" << out.log;
    log.close();

    Yx::PreProcessScan::applyToScan(*scan, std::move(out));
    fs::path entryFile;
    if (Yx::ErrorPtr error = Work::writeResult(workDir, *scan, entryFile))
        return fail(workDir, *error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: noderunner WORK.json\n";
        return 2;
    }
    try {
        return runWork(argv[1]);
    } catch (const std::exception& e) {
        std::error_code ec;
        const fs::path dir = fs::absolute(argv[1], ec).parent_path();
        return fail(dir, Yx::UnexpectedError(SITE_WORKER_FAILED, e.what(), nullptr));
    }
}
