#  include <sys/random.h>
