#pragma once
// The shared form of the chunk objects: one object per storage key in an
// S3 bucket, under c/<first two MD5 digits>/<MD5>/<storage key>.
#include <memory>
#include <string>

#include "service/ChunkObjects.h"
#include "service/S3Client.h"

std::unique_ptr<IChunkObjects> MakeS3Objects(S3Location location, S3Keys keys);
// The object key of a chunk's bytes.
std::string ChunkObjectKey(const std::string& md5, const std::string& storageKey);
