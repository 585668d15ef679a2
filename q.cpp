/*
 * Prints a fresh resolver state's server counts, then points it at a single name server on the
 * loopback address, port 25353, and prints the length an SRV query returns.
 */
#include <resolv.h>
#include <arpa/nameser.h>
#include <arpa/inet.h>
#include <cstring>
#include <cstdio>
int main(){ struct __res_state st{}; printf("init %d\n", res_ninit(&st)); sockaddr_in a{}; a.sin_family=AF_INET; a.sin_port=htons(25353); inet_pton(AF_INET,"127.0.0.1",&a.sin_addr);
 printf("nscount %d ext %d\n", st.nscount, st._u._ext.nscount);
 st.nsaddr_list[0]=a; st.nscount=1; unsigned char buf[1024]; int n=res_nquery(&st,"_sip._udp.example.test",ns_c_in,ns_t_srv,buf,sizeof buf); printf("n=%d h_errno=%d\n",n, 0); }
