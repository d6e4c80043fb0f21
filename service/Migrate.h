#pragma once
// Copies an embedded service (its service.db and chunk files) into another
// store pair, e.g. PostgreSQL and an S3 bucket. Every chunk's bytes are
// read back and checked against their MD5 on the way; the target's rows
// are written in one transaction only once every chunk has arrived, so an
// interrupted copy leaves the target empty (its objects, recorded as
// intents, are swept later) and can simply be run again.
#include <ostream>
#include <string>

#include "service/Chunks.h"
#include "service/ServiceDb.h"

struct MigrateSource {
  CServiceDb& db;
  CChunkStore& chunks;
};

// False with `error` when the target already holds users, a chunk cannot
// be read or proves corrupt, or a store fails. Progress goes to `progress`.
bool MigrateService(MigrateSource from, MigrateSource to, std::ostream& progress, std::string& error);
