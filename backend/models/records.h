#pragma once

// Every record of the main database, for code that needs them all.
#include "backend/models/image_task.h"
#include "backend/models/multimodal.h"
#include "backend/models/reference_image.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
