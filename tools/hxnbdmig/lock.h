// A lock per container, held for the whole run, so that a second run on
// the same container refuses at once instead of writing the same disks.
// The locks live in a directory only root can write, /run/hxnbdmig (mode
// 0700, made when missing): no other user can create, hold or fill one.
#ifndef HXNBDMIG_LOCK_H
#define HXNBDMIG_LOCK_H

#include <string>

constexpr const char *LOCK_DIR = "/run/hxnbdmig";

class container_lock
{
  public:
    enum result { taken, busy, failed };
    // Takes the lock of ctid; otherwise why not, in *why (text of the
    // lock file made printable).
    result take(unsigned ctid, std::string *why);
    ~container_lock();

  private:
    int fd_ = -1;
};

#endif
