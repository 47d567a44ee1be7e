// A process of four threads that wait: something for process tools to show.
#include <pthread.h>
#include <unistd.h>

static void *wait_forever(void *arg)
{
	for (;;)
		pause();
	return arg;
}

int main(void)
{
	pthread_t t;
	for (int i = 0; i < 3; i++)
		pthread_create(&t, 0, wait_forever, 0);
	for (;;)
		pause();
}
