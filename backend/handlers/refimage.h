#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// The reference library's routes; each works on the current user's records.

// GET /api/ref-images
void GetRefImages(web::Context& context, const services::AppState& state);
// GET /api/ref-images/quota
void GetRefQuota(web::Context& context, const services::AppState& state);
// GET /api/ref-images/categories
void GetRefCategories(web::Context& context, const services::AppState& state);
// POST /api/ref-images/categories
void CreateRefCategory(web::Context& context, const services::AppState& state);
// POST /api/ref-images/upload
void UploadRefImageToLibrary(web::Context& context, const services::AppState& state);
// POST /api/ref-images/from-task
void AddRefImageFromTask(web::Context& context, const services::AppState& state);
// PUT /api/ref-images/:id
void UpdateRefImage(web::Context& context, const services::AppState& state);
// DELETE /api/ref-images/:id
void DeleteRefImage(web::Context& context, const services::AppState& state);
// GET /api/ref-images/:id/file
void ServeRefImageFile(web::Context& context, const services::AppState& state);

}  // namespace handlers
