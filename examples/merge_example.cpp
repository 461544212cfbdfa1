// A host's whole use of corvane: make a merger, follow its progress, merge
// one WhatsApp chat store into another, read the result code, delete the
// merger.
//
//   merge-example DESTINATION SOURCE   (two ChatStorage.sqlite files)
#include <corvane/Corvane.h>

#include <cstdio>
#include <filesystem>

// Called on the merging thread; context is what setCallBack was given.
static void OnProgress(int percent, void* context) {
  std::fprintf(static_cast<FILE*>(context), "\rmerging: %3d%%", percent);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DESTINATION SOURCE\n", argv[0]);
    return 2;
  }
  // The merge writes the destination in place, in one transaction: it
  // holds either its old content or the merged one, whatever happens.
  const std::string destination = std::filesystem::absolute(argv[1]);
  const std::string source = std::filesystem::absolute(argv[2]);

  CMergeBase* merger = CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP);
  if (merger == nullptr) {
    std::fprintf(stderr, "this corvane has no WhatsApp merger\n");
    return 1;
  }
  merger->setCallBack(&OnProgress, stderr);
  const int rc = merger->MergeAllData(destination, source);
  delete merger;
  std::fputc('\n', stderr);

  switch (rc) {
    case MERGE_OK:
      std::printf("merged: %s now also holds what it lacked of %s\n", destination.c_str(),
                  source.c_str());
      return 0;
    case MERGE_ERR_PARAM:
      std::printf("not merged: a path names no database, or the destination cannot be written\n");
      return 1;
    case MERGE_ERR_ABORTED:
      std::printf("stopped: the destination was left as it was\n");
      return 1;
    default:  // MERGE_ERR_* (MergeResult.h) or SQLite's result code, e.g. 13 for a full disk
      std::printf("not merged: result %d; the destination was left as it was\n", rc);
      return 1;
  }
}
