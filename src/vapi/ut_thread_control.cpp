/*
 * Guards detach and cancel against a null handle, giving -1 before pthreads is called.
 */
#include "vapi/ut_os.h"

int UT_ThreadDetach(pthread_t* thread) {
    if (thread == nullptr) return -1;
    return pthread_detach(*thread);
}

int UT_ThreadCancel(pthread_t* thread) {
    if (thread == nullptr) return -1;
    return pthread_cancel(*thread);
}

void UT_ThreadTestCancel() { pthread_testcancel(); }
