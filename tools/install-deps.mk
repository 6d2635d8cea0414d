# Extra make variables for `make install` only (R_MAKEVARS_USER): the
# compiler writes each object's header dependencies beside it (core/x.d for
# core/x.o), and make reads them back, so an edit to any header rebuilds the
# objects that include it. R CMD check and users' installs never see this
# file: -MMD is a GCC/Clang flag, and the package's own Makevars stays
# portable.
CPPFLAGS += -MMD -MP
-include $(OBJECTS:.o=.d)
