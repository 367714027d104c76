/* For the durability bench only: preloaded into speechkit, these stand in for the C library's
   fsync and fdatasync and write nothing to disk, so that the same batch can be timed without
   the syncs beside the batch with them. */
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
