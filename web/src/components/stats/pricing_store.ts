// The price table's status, one for the page, shared by every statistics view.
import { shallowRef } from 'vue'
import { PricingState, initial_pricing_status } from '../../model/stats/pricing'

export const pricingStatus = shallowRef(initial_pricing_status())
export const pagePricing = new PricingState(pricingStatus)
