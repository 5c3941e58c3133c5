/*
 * Holds two constant tables, one per task kind, and hands out the matching one by reference, so
 * shared code reads names, messages and member pointers from it instead of branching on the kind.
 * The tables have static storage, so the reference and its string views stay valid for the whole
 * run. TaskFileRoute builds its address from the same table.
 */
#include "backend/services/library/task_kind.h"

#include <fmt/format.h>

namespace services {
namespace {

constexpr TaskKindNames kImageNames{
    .noun = "image",
    .output_setting = &Directories::image_output,
    .output_default = "outputs/images",
    .entry_stem = "image",
    .extension = ".png",
    .archive_stem = "images",
    .pictures = true,
    .data_addresses = true,
    .folder_of_found_file = true,
    .download_timeout = std::chrono::seconds{120},
    .api_key = &models::User::APIKey,
    .task_not_found = "image task not found",
    .file_not_found = "image URL not found",
    .select_to_download = "请选择要下载的图片",
    .too_many_to_download = "download up to 100 images at once",
    .nothing_to_download = "no downloadable images in selected records",
    .unsupported_address = "不支持的图片地址",
    .select_to_delete = "请选择要删除的记录",
};

constexpr TaskKindNames kVideoNames{
    .noun = "video",
    .output_setting = &Directories::video_output,
    .output_default = "outputs/videos",
    .entry_stem = "video",
    .extension = ".mp4",
    .archive_stem = "videos",
    .pictures = false,
    .data_addresses = false,
    .folder_of_found_file = false,
    .download_timeout = std::chrono::seconds{900},
    .api_key = &models::User::VideoAPIKey,
    .task_not_found = "video task not found",
    .file_not_found = "video URL not found",
    .select_to_download = "please select videos to download",
    .too_many_to_download = "download up to 100 videos at once",
    .nothing_to_download = "selected records have no downloadable videos",
    .unsupported_address = "unsupported video URL",
    .select_to_delete = "please select videos to delete",
};

}  // namespace

const TaskKindNames& NamesOf(TaskKind kind) {
  // A value other than kImage lands on the video table, so a third kind would need its own branch
  // here.
  return kind == TaskKind::kImage ? kImageNames : kVideoNames;
}

std::string TaskFileRoute(TaskKind kind, int64_t taskID) {
  // kVideo and id 7 give /api/video/file/7. The page cache's imageTaskIDFromURL parses the image
  // form, so both must change together.
  return fmt::format("/api/{}/file/{}", NamesOf(kind).noun, taskID);
}

}  // namespace services
