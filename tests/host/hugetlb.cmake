# Huge-page reservation region lists.
vorix_host_test(hugetlb_region_test TESTS hugetlb_region_test.cc KERNEL mm/hugetlb_region.cc)
