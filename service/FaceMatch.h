// Face comparison through the outside program Vizorel, kept running as a child process and driven
// by one request line and a two-line "key:value" answer; the routes /api/FaceMatch and
// /api/takePhoto.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "service/Messages.h"

namespace qor {

// How long the child may take for its two answer lines before it is killed ("-4"). Tests set a
// shorter one.
inline constexpr std::chrono::milliseconds kVizorelAnswerLimit{30000};
void setVizorelAnswerLimit(std::chrono::milliseconds limit);

// Writes the line c to the child (started or restarted with these settings first) and reads its
// answer into "retcode", "retmsg" and "Score"; "CamImg" stays empty.
FaceMatchRet execVizorelCommand(const std::string& c, const std::string& t, const std::string& detect_count,
                                const std::string& whole_image, const std::string& voice);

// Kills and reaps the running child, if any (also the exit step of the service).
void closeVizorel();

// True while the child this service started last still runs; a child that has ended is reaped.
bool findFaceexe();

// Creates the (data) folder with its missing parents unless it exists, the folder itself for its
// owner only; the error of that creation.
std::error_code createFile(const fs::Path& filePath);
bool isExist(const fs::Path& path);

// GET and POST /api/FaceMatch, GET /api/takePhoto.
void QorMatchFace(http::Context& c);
void QorTakePhoto(http::Context& c);

}  // namespace qor
