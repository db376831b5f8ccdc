/* hxbench-true: the empty program whose runs measure the cost of a run. */
int main(void)
{
    return 0;
}
